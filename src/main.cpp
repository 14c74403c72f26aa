#include <chrono>
#include <string>
#include <vector>

#include "app/crash_report.h"
#include "app/process_entry.h"
#include "base/log.h"
#include "base/paths.h"

namespace {
constexpr auto kLogTarget = "tavrine";

// The logging add-on: every record to standard error and to the log file.
void start_logging() {
  std::vector<std::shared_ptr<tavrine::log::Sink>> sinks{tavrine::log::make_stderr_sink()};
  auto file = tavrine::log::make_file_sink(tavrine::paths::log_file());
  if (file.ok()) sinks.push_back(*file);
  tavrine::log::start(std::move(sinks), tavrine::log::Level::Info);
  if (!file.ok()) LOG_WARN("No log file: {}", file.error());
}

// STAND-IN for the application core's `run`, which does not exist yet: it starts logging and
// installs the crash hook as the real one will, says so, and returns. Replace it with the
// core's `run` once that lands.
int run_stand_in() {
  tavrine::app::install_panic_hook();
  start_logging();
  LOG_INFO("tavrine: the application core is not built yet; nothing to run");
  tavrine::log::stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto mode = tavrine::app::parse_command_line(args);
  if (mode.test_inject) return tavrine::app::run_test_inject(mode.text, std::chrono::seconds(3));
  return run_stand_in();
}
