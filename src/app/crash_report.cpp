#include "app/crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "platform/audio_control.h"
#include "platform/linux/pulse_audio_backend.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

std::string demangle_frame(const char* symbol) {
  // glibc gives "binary(mangled+0xoff) [0xaddr]"
  std::string s(symbol);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return s;
  std::string name = s.substr(open + 1, (plus != std::string::npos && plus < close ? plus : close) - open - 1);
  std::string where = s.substr(0, open);
  if (name.empty()) return "<unknown> in " + where;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                    std::free);
  return (status == 0 && demangled ? std::string(demangled.get()) : name) + " in " + where;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void restore_output_now() {
  platform::audio_control::PulseAudioBackend backend;
  platform::audio_control::CONTROLLER.force_restore(backend);
}

const CrashReporter& process_reporter() {
  static const CrashReporter* reporter = new CrashReporter({&restore_output_now, crash_dir(), stderr});
  return *reporter;
}

// The crashing thread's name; the process's first thread is "main" even though nobody
// named it, so that a crash there is told apart from one in an unnamed helper.
std::string crashing_thread_name() {
  std::string name = current_thread_name();
  if (name.empty() && ::gettid() == ::getpid()) return "main";
  return name;
}

std::atomic<bool> g_terminating{false};
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  if (!g_terminating.exchange(true)) {
    std::string message = "terminate called without an active exception";
    if (auto ex = std::current_exception()) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = "unknown exception";
      }
    }
    process_reporter().report(crashing_thread_name(), "std::terminate", message);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_fatal_signal(int sig) {
  // Best effort: the process is already broken. A report written for std::terminate is
  // not overwritten by the abort that follows it.
  if (!g_terminating.exchange(true)) {
    CrashReporter reporter({[] {
                              platform::audio_control::PulseAudioBackend backend;
                              backend.set_muted(false);
                            },
                            crash_dir(), stderr});
    reporter.report(crashing_thread_name(), fmt::format("signal {} ({})", sig, strsignal(sig)), "");
  }
  // The handler was installed with SA_RESETHAND: raising again takes the default action.
  ::raise(sig);
}

}  // namespace

std::string format_crash_report(std::chrono::system_clock::time_point now, std::string_view thread,
                                std::string_view info, std::string_view backtrace) {
  auto since = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return fmt::format("=== tavrine PANIC ===\nTime: SystemTime {{ tv_sec: {}, tv_nsec: {} }}\nThread: {}\nInfo: {}\nBacktrace:\n{}",
                     secs.count(), nanos.count(), thread.empty() ? "<unnamed>" : thread, info, backtrace);
}

std::string panic_description(std::string_view location, std::string_view message) {
  std::string out = fmt::format("panicked at {}", location);
  if (!message.empty()) out += fmt::format(":\n{}", message);
  return out;
}

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("{:>4}: {}", i, symbols ? demangle_frame(symbols.get()[i]) : fmt::format("{}", frames[i]));
  }
  return out;
}

std::optional<std::filesystem::path> crash_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  bool xdg_usable = xdg && *xdg == '/';
  if (!xdg_usable && paths::home_dir().empty()) return std::nullopt;
  return paths::cache_dir();
}

void CrashReporter::report(std::string_view thread, std::string_view location, std::string_view message) const {
  if (options_.restore_output) options_.restore_output();
  std::string report = format_crash_report(std::chrono::system_clock::now(), thread,
                                           panic_description(location, message), capture_backtrace());
  std::string line = report + "\n";
  std::fwrite(line.data(), 1, line.size(), options_.err);
  std::fflush(options_.err);
  if (!options_.dir) return;
  (void)fs::ensure_private_dir(*options_.dir);  // private: a report may quote what the user dictated
  auto file = *options_.dir / "crash.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, report);
  ::close(fd);
}

void install_panic_hook() {
  process_reporter();  // built now, not in the middle of a crash
  set_panic_hook([](std::string_view thread, std::string_view what) {
    process_reporter().report(thread, "thread body", what);
    // What the default hook does: the failure goes to the log too.
    LOG_ERROR("thread '{}' panicked: {}", thread.empty() ? "<unnamed>" : thread, what);
  });
  g_previous_terminate = std::set_terminate(&on_terminate);

  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);  // lets a stack overflow on the main thread still report
  struct sigaction sa {};
  sa.sa_handler = &on_fatal_signal;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tavrine::app
