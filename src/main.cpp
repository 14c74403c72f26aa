#include <cstdio>

#include "base/build_info.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("%s %s\n", tavrine::build::kProductName, tavrine::build::kVersion);
  return 0;
}
