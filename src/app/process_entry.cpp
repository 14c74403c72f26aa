/*
 * Reads the start mode from the arguments and runs the paste test, which reports to stderr and
 * through its exit code. The test succeeds only if the injection is accepted and the text is then
 * fetched from the clipboard.
 */
#include "app/process_entry.h"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "base/build_info.h"
#include "platform/injector.h"

namespace tavrine::app {

// The first element is taken as the program's name and skipped. Missing or unknown options give
// the default mode, with both flags false.
EntryMode parse_command_line(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "--version") {
    EntryMode mode;
    mode.version = true;
    return mode;
  }
  if (args.size() < 2 || args[1] != "--test-inject") return {};
  // Fills the fields in declaration order, leaving `version` false.
  return {true, args.size() > 2 ? args[2] : std::string(kDefaultTestText)};
}

std::string version_line() { return fmt::format("{} {}", build::kProductName, build::kVersion); }

int run_test_inject(const std::string& text, std::chrono::milliseconds delay) {
  std::fputs(fmt::format("[tavrine] Testing injection: {}\n", text).c_str(), stderr);
  std::fputs("[tavrine] Injecting in 3 seconds... switch to target app!\n", stderr);
  // Gives the user time to focus the target before the text is pasted.
  std::this_thread::sleep_for(delay);
  auto result = platform::injector::inject_text(text);
  if (!result.ok()) {
    std::fputs(fmt::format("[tavrine] Injection ERROR: {}\n", result.error()).c_str(), stderr);
    return 1;
  }
  // This process serves the clipboard: it stays until the target has fetched the text, and a
  // paste that never fetched it failed.
  if (!platform::injector::wait_until_fetched(std::chrono::seconds(2))) {
    std::fputs("[tavrine] Injection ERROR: the text was not pasted: no application fetched it from the clipboard\n",
               stderr);
    return 1;
  }
  std::fputs("[tavrine] Injection OK\n", stderr);
  return 0;
}

}  // namespace tavrine::app
