#include "app/crash_report.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <climits>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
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
// Set once the first report of a dying process is complete.
std::atomic<bool> g_report_written{false};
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
    g_report_written.store(true);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// ---- fatal signals
// The handler may run with the heap corrupted or its lock held by the crashing thread, so it
// never allocates: the file name is resolved at install time, the report is put together in
// fixed buffers and leaves through write(). The output's mute is not touched here; the next
// start undoes it.

struct SignalPlan {
  char dir[PATH_MAX] = {};   // empty: no cache folder, standard error only
  char file[PATH_MAX] = {};
};
SignalPlan g_signal_plan;

// A fixed buffer that silently drops what does not fit.
struct RawText {
  char data[2048];
  std::size_t size = 0;
  void add(std::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof data - size);
    std::memcpy(data + size, s.data(), n);
    size += n;
  }
  void add(const char* s) { add(std::string_view(s ? s : "")); }
  void add_number(unsigned long long v, int width = 0, char base = 10) {
    char digits[24];
    int n = 0;
    do {
      const unsigned d = static_cast<unsigned>(v % static_cast<unsigned>(base));
      digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      v /= static_cast<unsigned>(base);
    } while (v != 0 && n < static_cast<int>(sizeof digits));
    for (int pad = width - n; pad > 0; --pad) add(" ");
    while (n > 0) add(std::string_view(&digits[--n], 1));
  }
  std::string_view view() const { return {data, size}; }
};

void make_dirs(const char* path) {
  char partial[PATH_MAX];
  const std::size_t len = ::strnlen(path, sizeof partial - 1);
  std::memcpy(partial, path, len);
  partial[len] = '\0';
  for (std::size_t i = 1; i <= len; ++i) {
    if (partial[i] != '/' && partial[i] != '\0') continue;
    const char keep = partial[i];
    partial[i] = '\0';
    ::mkdir(partial, 0700);
    partial[i] = keep;
  }
}

// One numbered line per frame: "   2: symbol+0x1f in /path/module", unmangled.
void write_frames(int fd, void* const* frames, int count) {
  for (int i = 0; i < count; ++i) {
    RawText line;
    if (i > 0) line.add("\n");
    line.add_number(static_cast<unsigned>(i), 4);
    line.add(": ");
    Dl_info info{};
    const auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname) {
      line.add(info.dli_sname);
      line.add("+0x");
      line.add_number(addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr), 0, 16);
    } else {
      line.add("<unknown> 0x");
      line.add_number(addr, 0, 16);
    }
    line.add(" in ");
    line.add(info.dli_fname ? info.dli_fname : "?");
    write_all(fd, line.view());
  }
}

void write_signal_report(int sig) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const char* thread = current_thread_name_raw();
  if (*thread == '\0') thread = ::gettid() == ::getpid() ? "main" : "<unnamed>";
  const char* what = ::sigdescr_np(sig);
  RawText head;
  head.add("=== tavrine PANIC ===\nTime: SystemTime { tv_sec: ");
  head.add_number(static_cast<unsigned long long>(now.tv_sec));
  head.add(", tv_nsec: ");
  head.add_number(static_cast<unsigned long long>(now.tv_nsec));
  head.add(" }\nThread: ");
  head.add(thread);
  head.add("\nInfo: panicked at signal ");
  head.add_number(static_cast<unsigned>(sig));
  head.add(" (");
  head.add(what ? what : "unknown signal");
  head.add(")\nBacktrace:\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);

  write_all(STDERR_FILENO, head.view());
  write_frames(STDERR_FILENO, frames, count);
  write_all(STDERR_FILENO, "\n");
  if (g_signal_plan.file[0] == '\0') return;
  make_dirs(g_signal_plan.dir);
  const int fd = ::open(g_signal_plan.file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, head.view());
  write_frames(fd, frames, count);
  ::close(fd);
}

// Ends the process with the signal's own default action. The handler may have been reached
// through another library's handler that chains to it (the JavaScript engine's does); merely
// returning would then deliver the signal to that handler again, for ever.
[[noreturn]] void die_of(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (!g_terminating.exchange(true)) {
    write_signal_report(sig);
    g_report_written.store(true);
  } else {
    // Another thread is writing its report (or std::terminate's): give it a moment to finish
    // before this signal ends the process under it.
    for (int i = 0; i < 200 && !g_report_written.load(); ++i) {
      timespec tick{0, 10'000'000};
      ::nanosleep(&tick, nullptr);
    }
  }
  errno = saved_errno;
  die_of(sig);
}

void prepare_signal_report() {
  if (auto dir = crash_dir()) {
    const std::string d = dir->string();
    const std::string f = (*dir / "crash.log").string();
    if (f.size() < sizeof g_signal_plan.file) {
      std::memcpy(g_signal_plan.dir, d.c_str(), d.size() + 1);
      std::memcpy(g_signal_plan.file, f.c_str(), f.size() + 1);
    }
  }
  // The first backtrace() loads the unwinder, which allocates: never let that happen in a crash.
  void* warm[4];
  ::backtrace(warm, 4);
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

std::string format_backtrace(std::span<void* const> frames) {
  const int n = static_cast<int>(frames.size());
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames.data(), n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("{:>4}: {}", i, symbols ? demangle_frame(symbols.get()[i]) : fmt::format("{}", frames[i]));
  }
  return out;
}

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  return format_backtrace({frames, static_cast<std::size_t>(n)});
}

std::optional<std::filesystem::path> crash_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  bool xdg_usable = xdg && *xdg == '/';
  if (!xdg_usable && paths::home_dir().empty()) return std::nullopt;
  return paths::cache_dir();
}

void CrashReporter::report(std::string_view thread, std::string_view location, std::string_view message,
                           std::span<void* const> frames) const {
  if (options_.restore_output) options_.restore_output();
  std::string report =
      format_crash_report(std::chrono::system_clock::now(), thread, panic_description(location, message),
                          frames.empty() ? capture_backtrace() : format_backtrace(frames));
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
  set_panic_hook([](const Panic& panic) {
    const std::string thread = panic.thread.empty() ? crashing_thread_name() : std::string(panic.thread);
    // An exception is told by where it was thrown, not by the catch that reports it.
    std::string location(panic.location);
    if (!panic.frames.empty()) {
      std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(panic.frames.data(), 1), std::free);
      std::string thrower = symbols ? demangle_frame(symbols.get()[0]) : std::string();
      if (!thrower.empty() && !thrower.starts_with("<unknown>")) location = std::move(thrower);
    }
    process_reporter().report(thread, location, panic.message, panic.frames);
    // What the default hook does: the failure goes to the log too.
    LOG_ERROR("thread '{}' panicked: {}", thread.empty() ? "<unnamed>" : thread, panic.message);
  });
  g_previous_terminate = std::set_terminate(&on_terminate);

  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);  // lets a stack overflow on the main thread still report
  prepare_signal_report();
  struct sigaction sa {};
  sa.sa_sigaction = &on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tavrine::app
