#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/process_entry.h"
#include "app/run.h"

int main(int argc, char** argv) {
  // Started as "tavrine" by the front, this file is tavrine-app; keep the name users know
  // in ps and top.
  ::prctl(PR_SET_NAME, "tavrine", 0, 0, 0);
  std::vector<std::string> args(argv, argv + argc);
  auto mode = tavrine::app::parse_command_line(args);
  if (mode.version) return std::printf("%s\n", tavrine::app::version_line().c_str()) < 0 ? 1 : 0;
  if (mode.test_inject) return tavrine::app::run_test_inject(mode.text, std::chrono::seconds(3));
  return tavrine::app::run(args);
}
