tavrine_embed_assets(unit_shell_fixture_assets FUNCTION fixture_assets DIRS ${dir}/fixtures/assets)
target_link_libraries(${exe} PRIVATE unit_shell_fixture_assets)
target_link_libraries(${exe} PRIVATE tavrine_frontend_assets)
target_compile_definitions(${exe} PRIVATE TAVRINE_FRONTEND_DIR="${TAVRINE_FRONTEND_DIR}")
