target_link_libraries(${name} PRIVATE tavrine_shell)
