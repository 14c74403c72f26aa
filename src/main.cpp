#include <chrono>
#include <string>
#include <vector>

#include "app/process_entry.h"
#include "app/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto mode = tavrine::app::parse_command_line(args);
  if (mode.test_inject) return tavrine::app::run_test_inject(mode.text, std::chrono::seconds(3));
  return tavrine::app::run(args);
}
