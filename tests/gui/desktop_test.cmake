# A test of the whole program on a private desktop: the tavrine executable, started by the
# test with the desktop harness, our own PulseAudio server and the XTEST key tool, under a
# virtual display and a session bus (DBUS_RUN_SESSION, found by the caller).
#   tavrine_desktop_test(<name> SOURCES ... [LIBS ...] [DEFINES ...] [DEPENDS ...]
#                        [TIMEOUT seconds, default 300] [SERIAL])
function(tavrine_desktop_test name)
  cmake_parse_arguments(arg "SERIAL" "TIMEOUT" "SOURCES;LIBS;DEFINES;DEPENDS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(gui_app ${CMAKE_SOURCE_DIR}/tests/gui/app)
  set(audio_fixtures ${CMAKE_SOURCE_DIR}/tests/integration/audio)
  add_executable(${name} ${arg_SOURCES} ${gui_app}/desktop_harness.cpp ${audio_fixtures}/pulse_server.cpp
                 ${audio_fixtures}/fixtures.cpp)
  target_include_directories(${name} PRIVATE ${gui_app} ${audio_fixtures})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} tavrine_test_support GTest::gtest_main fmt::fmt tavrine_warnings)
  target_compile_definitions(${name} PRIVATE TAVRINE_BINARY="$<TARGET_FILE:tavrine>"
                             XTEST_KEYS="$<TARGET_FILE:xtest_keys>" ${arg_DEFINES})
  add_dependencies(${name} tavrine xtest_keys ${arg_DEPENDS})
  add_test(NAME ${name}
    COMMAND timeout ${arg_TIMEOUT} ${CMAKE_SOURCE_DIR}/tests/support/with_xvfb.sh
            ${DBUS_RUN_SESSION} -- $<TARGET_FILE:${name}>)
  math(EXPR ctest_timeout "${arg_TIMEOUT} + 20")
  set_tests_properties(${name} PROPERTIES LABELS gui TIMEOUT ${ctest_timeout}
    ENVIRONMENT "NO_AT_BRIDGE=1;LANG=C.UTF-8;GDK_BACKEND=x11")
  if(arg_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
