target_link_libraries(${name} PRIVATE tavrine_account tavrine_platform)
