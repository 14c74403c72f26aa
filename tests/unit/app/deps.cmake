# The crash report names functions of the executable only when they are exported.
set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS ON)
