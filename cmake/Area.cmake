# One static library per area: every .cpp of src/<area>/ and of its linux/ and fake/
# folders, so adding a module never means editing a list elsewhere.
function(tavrine_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fake/*.cpp)
  set(target tavrine_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE tavrine_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()
