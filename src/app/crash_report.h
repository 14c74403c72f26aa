#pragma once
// The crash hook: when a thread dies of an exception, when the process terminates, or on a
// fatal signal, it unmutes the system output (a recording may have muted it), writes a
// report to standard error and to crash.log in the cache folder, and then lets the failure
// take its usual course.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrine::app {

// "=== tavrine PANIC ===" followed by the time, thread, description and stack trace.
std::string format_crash_report(std::chrono::system_clock::time_point now, std::string_view thread,
                                std::string_view info, std::string_view backtrace);
// "panicked at <location>", then ":" and the message on its own line when there is one.
std::string panic_description(std::string_view location, std::string_view message);
// The calling thread's stack, one numbered line per frame.
std::string capture_backtrace();
// Those frames (innermost first) in the same form.
std::string format_backtrace(std::span<void* const> frames);
// The cache folder, or nothing when neither $XDG_CACHE_HOME nor a home folder is known.
std::optional<std::filesystem::path> crash_dir();

class CrashReporter {
 public:
  struct Options {
    std::function<void()> restore_output;
    std::optional<std::filesystem::path> dir;
    std::FILE* err = stderr;
  };
  explicit CrashReporter(Options options) : options_(std::move(options)) {}

  // Every failure of its own is silent: the report to standard error always happens.
  // `frames`, when given, is the stack to report instead of the calling one's (where an
  // exception was thrown).
  void report(std::string_view thread, std::string_view location, std::string_view message,
              std::span<void* const> frames = {}) const;

 private:
  Options options_;
};

// Installs the hook for exceptions escaping named threads, std::terminate and fatal
// signals. Called once, first thing at start-up.
void install_panic_hook();

}  // namespace tavrine::app
