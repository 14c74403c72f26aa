target_link_libraries(${name} PRIVATE tavrine_app tavrine_shell)
