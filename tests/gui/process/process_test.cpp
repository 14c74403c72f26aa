// How the process ends. A fatal fault, with the web engine's own signal handlers in front
// of ours, must still leave a crash report and end the process within moments (a process
// that lingers keeps the instance lock, and every later launch hands over to it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "desktop_harness.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrine::e2e {
namespace {

using test::wait_until;

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

struct FatalFault {
  const char* name;
  const char* arg;
  int signal;
  const char* info;
};

const FatalFault kFaults[] = {
    {"NullPointerWrite", "segv", SIGSEGV, "Info: panicked at signal 11 (Segmentation fault)\nBacktrace:\n"},
    {"HeapCorruption", "heap", SIGABRT, "Info: panicked at signal 6 (Aborted)\nBacktrace:\n"},
};

class FatalFaults : public ::testing::TestWithParam<FatalFault> {
 protected:
  static void SetUpTestSuite() {
    // The test is how long the process takes to die, not how long a core dump takes.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
};

TEST_P(FatalFaults, TheReportIsWrittenAndTheProcessDiesAtOnce) {
  const FatalFault& fault = GetParam();
  test::TempDir home;
  make_home_dirs(home.path());
  Child target({CRASH_TARGET, fault.arg}, home_env(home.path()), home / "out.log");
  ASSERT_TRUE(target.wait_for("CRASHING", 30s)) << target.output();
  const auto crashed = std::chrono::steady_clock::now();
  const auto status = target.wait_exit(10s);
  ASSERT_TRUE(status) << "still running 10 s after the fault\n" << target.output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - crashed);
  std::printf("time to die after the fault (%s): %lld ms\n", fault.name, static_cast<long long>(took.count()));
  RecordProperty("time_to_die_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == fault.signal) << describe_status(*status);

  const auto report_file = home / "cache/tavrine/crash.log";
  ASSERT_TRUE(std::filesystem::exists(report_file)) << target.output();
  const std::string report = test::read_all(report_file);
  EXPECT_EQ(report.rfind("=== tavrine PANIC ===\nTime: SystemTime { tv_sec: ", 0), 0u) << report;
  EXPECT_NE(report.find(std::string("\nThread: main\n") + fault.info), std::string::npos) << report;
  EXPECT_NE(report.find("   0: "), std::string::npos) << report;
  EXPECT_NE(target.output().find(fault.info), std::string::npos) << target.output();
}

// A failed setup ends the process with status 1 and a crash report, at once: the helper
// threads it started are still running, so static teardown must not run under them.
TEST(SetupFailure, ReportsAndEndsWithStatusOneWithoutStaticTeardown) {
  test::TempDir home;
  make_home_dirs(home.path());
  Child target({CRASH_TARGET, "setup"}, home_env(home.path()), home / "out.log");
  ASSERT_TRUE(target.wait_for("CRASHING", 30s)) << target.output();
  const auto status = target.wait_exit(10s);
  ASSERT_TRUE(status) << target.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status) << "\n" << target.output();
  const auto report_file = home / "cache/tavrine/crash.log";
  ASSERT_TRUE(std::filesystem::exists(report_file)) << target.output();
  const std::string report = test::read_all(report_file);
  EXPECT_NE(report.find("\nThread: main\nInfo: panicked at "), std::string::npos) << report;
  EXPECT_NE(report.find("gtk_app.cpp:"), std::string::npos) << report;
  EXPECT_NE(report.find(":\nFailed to setup app: the tray icon could not be created\nBacktrace:\n"), std::string::npos)
      << report;
}

INSTANTIATE_TEST_SUITE_P(WithTheWebEngineRunning, FatalFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavrine::e2e
