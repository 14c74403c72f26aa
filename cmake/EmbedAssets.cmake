# Packs folders of files into a static library as brotli streams (see
# src/shell/tools/embed_assets.cpp). The folders are read when the build runs, so files that
# an earlier build step generates into them are packed too; the tool rewrites its output
# only when an input changed.
#
#   tavrine_embed_assets(<target> FUNCTION <name> DIRS <dir>... [DEPENDS <target>...])
#   tavrine_embed_icon(<target> FUNCTION <name> PNG <file>)
function(tavrine_embed_assets target)
  cmake_parse_arguments(A "" "FUNCTION" "DIRS;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_target(${target}_pack
    COMMAND tavrine_embed_assets --out ${out} --function ${A_FUNCTION} ${A_DIRS}
    BYPRODUCTS ${out}
    COMMENT "Packing ${target}"
    VERBATIM)
  add_dependencies(${target}_pack tavrine_embed_assets ${A_DEPENDS})
  add_library(${target} STATIC ${out})
  add_dependencies(${target} ${target}_pack)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PRIVATE fmt::fmt)
endfunction()

function(tavrine_embed_icon target)
  cmake_parse_arguments(A "" "FUNCTION;PNG" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND tavrine_embed_assets --out ${out} --function ${A_FUNCTION} --icon ${A_PNG}
    DEPENDS tavrine_embed_assets ${A_PNG}
    COMMENT "Decoding ${A_PNG}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
endfunction()
