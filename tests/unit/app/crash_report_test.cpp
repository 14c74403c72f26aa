#include "app/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <exception>
#include <regex>
#include <thread>

#include "base/thread.h"
#include "platform/audio_control.h"
#include "platform/fake/fake_audio_backend.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app {

// Outside the anonymous namespace, so that it is exported and a report can name it.
[[gnu::noinline]] void fail_deep_inside_a_worker() { throw std::runtime_error("bad header"); }

namespace {

TEST(CrashReport, Layout) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'123) + std::chrono::nanoseconds(45'000'678));
  EXPECT_EQ(format_crash_report(t, "key-monitor", panic_description("src/x.cpp:10:5", "boom"), "   0: f in tavrine"),
            "=== tavrine PANIC ===\nTime: SystemTime { tv_sec: 1765000123, tv_nsec: 45000678 }\n"
            "Thread: key-monitor\nInfo: panicked at src/x.cpp:10:5:\nboom\nBacktrace:\n   0: f in tavrine");
  EXPECT_EQ(format_crash_report(t, "", panic_description("signal 11 (Segmentation fault)", ""), ""),
            "=== tavrine PANIC ===\nTime: SystemTime { tv_sec: 1765000123, tv_nsec: 45000678 }\n"
            "Thread: <unnamed>\nInfo: panicked at signal 11 (Segmentation fault)\nBacktrace:\n");
}

TEST(CrashReport, BacktraceNumbersEveryFrame) {
  std::string trace = capture_backtrace();
  std::istringstream lines(trace);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, std::regex(" *" + std::to_string(n) + ": .+"))) << line;
    ++n;
  }
  EXPECT_GT(n, 2);
}

struct Harness {
  std::FILE* err = std::tmpfile();
  int restored = 0;
  test::TempDir tmp;
  ~Harness() { std::fclose(err); }
  std::string err_text() {
    std::fflush(err);
    std::rewind(err);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, err)) out.append(buf, n);
    return out;
  }
};

TEST(CrashReporter, WritesBothCopiesAndKeepsOnlyTheNewestReport) {
  Harness h;
  CrashReporter reporter({[&] { ++h.restored; }, h.tmp / "cache" / "tavrine", h.err});
  reporter.report("audio-recorder", "thread body", "first failure");
  reporter.report("", "thread body", "second failure");
  EXPECT_EQ(h.restored, 2);
  std::string file = test::read_all(h.tmp / "cache" / "tavrine" / "crash.log");
  EXPECT_EQ(file.rfind("=== tavrine PANIC ===\n", 0), 0u);
  EXPECT_NE(file.find("Thread: <unnamed>\nInfo: panicked at thread body:\nsecond failure\nBacktrace:\n"), std::string::npos);
  EXPECT_EQ(file.find("first failure"), std::string::npos);
  EXPECT_NE(file.back(), '\n');
  std::string err = h.err_text();
  EXPECT_NE(err.find("Thread: audio-recorder\nInfo: panicked at thread body:\nfirst failure"), std::string::npos);
  EXPECT_NE(err.find(file + "\n"), std::string::npos);  // the same report, with a line break
}

TEST(CrashReporter, WithoutACacheFolderOnlyStandardErrorGetsIt) {
  Harness h;
  CrashReporter reporter({[&] { ++h.restored; }, std::nullopt, h.err});
  reporter.report("main", "thread body", "boom");
  EXPECT_EQ(h.restored, 1);
  EXPECT_NE(h.err_text().find("=== tavrine PANIC ==="), std::string::npos);

  // A folder that cannot be made is skipped silently.
  test::write_all(h.tmp / "file", "x");
  CrashReporter blocked({nullptr, h.tmp / "file" / "tavrine", h.err});
  blocked.report("main", "thread body", "boom");
}

TEST(CrashDir, FollowsTheCacheVariables) {
  test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", "/tmp/c").set("HOME", "/home/u");
  EXPECT_EQ(crash_dir(), std::filesystem::path("/tmp/c/tavrine"));
  env.unset("XDG_CACHE_HOME");
  EXPECT_EQ(crash_dir(), std::filesystem::path("/home/u/.cache/tavrine"));
}

// The whole hook, in a child process: an exception escaping a named thread is reported
// with the thread's name and ends only that thread; the process goes on.
TEST(PanicHookDeathTest, ThreadPanicReportsAndTheProcessGoesOn) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", tmp.path().string()).set("PULSE_SERVER", "unix:/nonexistent");
  EXPECT_EXIT(
      {
        install_panic_hook();
        auto t = spawn_thread({"mic-test", 0}, [] { throw std::runtime_error("device vanished"); });
        t->join();
        std::_Exit(7);
      },
      testing::ExitedWithCode(7), "Thread: mic-test\nInfo: panicked at thread body:\ndevice vanished");
  EXPECT_NE(test::read_all(tmp / "tavrine" / "crash.log").find("device vanished"), std::string::npos);
}

// The catch that reports the exception is at the bottom of the thread; the report must
// show where it was thrown, with that stack, instead of the reporter's own frames.
TEST(PanicHookDeathTest, AThreadPanicNamesWhereTheExceptionWasThrown) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", tmp.path().string()).set("PULSE_SERVER", "unix:/nonexistent");
  EXPECT_EXIT(
      {
        install_panic_hook();
        spawn_thread({"processing", 0}, [] { fail_deep_inside_a_worker(); })->join();
        std::_Exit(7);
      },
      testing::ExitedWithCode(7),
      "Thread: processing\nInfo: panicked at tavrine::app::fail_deep_inside_a_worker\\(\\) in [^\n]*:\n"
      "bad header\nBacktrace:\n +0: tavrine::app::fail_deep_inside_a_worker\\(\\) in ");
  const std::string report = test::read_all(tmp / "tavrine" / "crash.log");
  EXPECT_EQ(report.find("CrashReporter::report"), std::string::npos) << report;
}

// A recording muted the output through the process's controller; a panic must undo that
// mute there, so that no later restore puts the saved state back over the unmute.
TEST(PanicHookDeathTest, APanicForgetsTheRecordingsMute) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", tmp.path().string()).set("PULSE_SERVER", "unix:/nonexistent");
  EXPECT_EXIT(
      {
        platform::audio_control::FakeAudioBackend backend(false);
        platform::audio_control::CONTROLLER.mute(backend);
        if (!platform::audio_control::CONTROLLER.saved()) std::_Exit(2);
        install_panic_hook();
        spawn_thread({"audio-recorder", 0}, [] { throw std::runtime_error("boom"); })->join();
        std::_Exit(platform::audio_control::CONTROLLER.saved() ? 3 : 7);
      },
      testing::ExitedWithCode(7), "Force-restoring system audio|PANIC");
}

TEST(PanicHookDeathTest, TerminateAndFatalSignalsAreReported) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", tmp.path().string()).set("PULSE_SERVER", "unix:/nonexistent");
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { throw std::logic_error("unhandled"); }).join();
      },
      testing::KilledBySignal(SIGABRT), "Info: panicked at std::terminate:\nunhandled");
  // The abort after terminate does not overwrite the terminate report.
  EXPECT_NE(test::read_all(tmp / "tavrine" / "crash.log").find("unhandled"), std::string::npos);
  EXPECT_EXIT(
      {
        install_panic_hook();
        ::raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "Info: panicked at signal 11");
}

// The main thread has a name of its own even though nobody gave it one; only helper
// threads without a name are "<unnamed>".
TEST(PanicHookDeathTest, TheMainThreadIsNamedMain) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("XDG_CACHE_HOME", tmp.path().string()).set("PULSE_SERVER", "unix:/nonexistent");
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::terminate();
      },
      testing::KilledBySignal(SIGABRT), "Thread: main\nInfo: panicked at std::terminate");
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { ::raise(SIGSEGV); }).join();
      },
      testing::KilledBySignal(SIGSEGV), "Thread: <unnamed>\nInfo: panicked at signal 11");
}

}  // namespace
}  // namespace tavrine::app
