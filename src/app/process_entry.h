#pragma once
// What the command line asks for: the paste test, the version, or the normal application.
#include <chrono>
#include <string>
#include <vector>

namespace tavrine::app {

inline constexpr const char* kDefaultTestText = "テスト入力です";

struct EntryMode {
  bool test_inject = false;
  std::string text;  // the text to paste in test mode
  bool version = false;  // print "tavrine <version>" and end: the updater asks a new copy this
};

// Test mode only when the first real argument is exactly "--test-inject"; the text is the
// next argument, else the default; anything after it is ignored. "--version" likewise only
// as the first argument.
EntryMode parse_command_line(const std::vector<std::string>& args);

// Pastes the text into the frontmost application after `delay`; exits non-zero when the
// paste failed.
// The line that "--version" prints, without its line break.
std::string version_line();

int run_test_inject(const std::string& text, std::chrono::milliseconds delay);

}  // namespace tavrine::app
