# The encoder target drives the audio library and checks its output with the test Ogg reader.
target_link_libraries(encoder_fuzz PRIVATE tavrine_audio)
target_sources(encoder_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/ogg_reader.cpp)
target_include_directories(encoder_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests)
