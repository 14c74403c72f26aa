# The catalogue tests read the locale files from the source tree; the embedding test runs
# the library's generator over fixture files holding every byte value and none at all.
find_package(nlohmann_json REQUIRED)
target_link_libraries(${exe} PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(${exe} PRIVATE TAVRINE_LOCALES_DIR="${CMAKE_SOURCE_DIR}/frontend/locales"
                                          TAVRINE_EMBED_FIXTURE_DIR="${dir}/embed_fixture")
set(embed_fixture_cpp ${CMAKE_CURRENT_BINARY_DIR}/i18n_embed_fixture.cpp)
add_custom_command(
  OUTPUT ${embed_fixture_cpp}
  COMMAND ${CMAKE_COMMAND} -DLOCALES_DIR=${dir}/embed_fixture -DCODES=allbytes,empty
          -DNAMESPACE=tavrine::i18n::embed_fixture -DOUTPUT=${embed_fixture_cpp}
          -P ${CMAKE_SOURCE_DIR}/src/i18n/embed_catalogues.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/src/i18n/embed_catalogues.cmake
          ${dir}/embed_fixture/allbytes.json ${dir}/embed_fixture/empty.json
  VERBATIM)
target_sources(${exe} PRIVATE ${embed_fixture_cpp})
