add_library(tavrine_warnings INTERFACE)
target_compile_options(tavrine_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(TAVRINE_WERROR)
  target_compile_options(tavrine_warnings INTERFACE -Werror)
endif()
