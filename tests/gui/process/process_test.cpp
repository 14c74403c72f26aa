// How the process ends. A fatal fault, with the web engine's own signal handlers in front
// of ours, must still leave a crash report and end the process within moments (a process
// that lingers keeps the instance lock, and every later launch hands over to it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "desktop_harness.h"
#include "fake_service.h"
#include "fixtures.h"
#include "pulse_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tray_host.h"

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

// ------------------------------------------------------------------ the real program

const std::string kToken = "test-token";

std::string speaker_mute() { return audio::test::run("pactl get-sink-mute speaker").output; }

class Program : public DesktopSuite {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    fake::Options options;
    options.token = kToken;
    service_ = std::make_unique<fake::FakeService>(options);
    test::write_all(home_ / "config/tavrine/.session_token", kToken);
    test::write_all(home_ / "config/tavrine/config.toml",
                    fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\n"
                                "onboarding_completed = true\nmute_on_recording = true\n"
                                "activation_key = \"right-control\"\n",
                                service_->base_url()));
    ASSERT_EQ(audio::test::run("pactl set-sink-mute speaker 0").status, 0);
    // The tray host is up before the program, as a desktop's panel is.
    tray_ = std::make_unique<FakeTrayHost>();
    ASSERT_TRUE(tray_->ready());
    launch();
  }

  void launch() {
    app_ = std::make_unique<Child>(std::vector<std::string>{TAVRINE_BINARY}, home_env(home_.path()), home_ / "app.log");
    ASSERT_TRUE(app_->wait_for("Key monitor active. Press activation key to record.", 30s)) << app_->output();
    ASSERT_TRUE(app_->wait_for("tavrine started.", 10s)) << app_->output();
  }

  void TearDown() override {
    if (HasFailure() && app_) std::fprintf(stderr, "--- program output ---\n%s\n", app_->output().c_str());
    release(kRightControl);
    app_.reset();
    tray_.reset();
    service_.reset();
  }

  // Holds the activation key down until the recording has muted the output.
  void start_recording() {
    press(kRightControl);
    ASSERT_TRUE(app_->wait_for("Recording started (PushToTalk)", 5s)) << app_->output();
    ASSERT_TRUE(wait_until([] { return speaker_mute().find("Mute: yes") != std::string::npos; }, 5s));
  }

  std::string log_file() const { return test::read_all(home_ / "state/tavrine/tavrine.log"); }

  std::unique_ptr<fake::FakeService> service_;
  std::unique_ptr<FakeTrayHost> tray_;
  std::unique_ptr<Child> app_;
};

// The tray's Quit during a recording ends the process the same way.
TEST_F(Program, TrayQuitDuringARecordingGivesTheOutputBack) {
  const auto item = tray_->wait_for_item(10s);
  ASSERT_TRUE(item) << "no tray item registered";
  start_recording();
  if (HasFatalFailure()) return;
  std::string error;
  const auto menu = tray_->menu(*item, error);
  const auto quit = std::find_if(menu.begin(), menu.end(), [](const auto& e) { return e.label == "Quit tavrine"; });
  ASSERT_NE(quit, menu.end()) << error;
  ASSERT_TRUE(tray_->click(*item, quit->id, error)) << error;
  const auto status = app_->wait_exit(10s);
  ASSERT_TRUE(status) << "still running 10 s after Quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  EXPECT_NE(speaker_mute().find("Mute: no"), std::string::npos) << speaker_mute();
  EXPECT_NE(log_file().find("Quitting (tray menu)"), std::string::npos) << log_file();
}

// The real program, killed by a fatal signal in the middle of a recording: it reports and
// dies at once (so a new launch is not handed to a dying copy), and the new launch gives the
// output back, since the handler itself must not touch the sound server.
TEST_F(Program, AFatalSignalDuringARecordingReportsAndTheNextStartUnmutes) {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  start_recording();
  if (HasFatalFailure()) return;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app_->pid(), SIGSEGV), 0);
  const auto status = app_->wait_exit(10s);
  ASSERT_TRUE(status) << "still running 10 s after SIGSEGV";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("time to die after SIGSEGV (the program, recording): %lld ms\n", static_cast<long long>(took.count()));
  RecordProperty("time_to_die_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << describe_status(*status);
  const std::string report = test::read_all(home_ / "cache/tavrine/crash.log");
  EXPECT_NE(report.find("Info: panicked at signal 11 (Segmentation fault)"), std::string::npos) << report;

  release(kRightControl);
  launch();
  EXPECT_TRUE(wait_until([] { return speaker_mute().find("Mute: no") != std::string::npos; }, 10s));
}

struct ExitSignal {
  const char* name;
  int signal;
};
const ExitSignal kExitSignals[] = {{"Term", SIGTERM}, {"Int", SIGINT}, {"Hangup", SIGHUP}};

class ExitSignals : public Program, public ::testing::WithParamInterface<ExitSignal> {};

// A desktop logout sends SIGTERM in the middle of whatever the user does: the output the
// recording muted must not stay muted after the program is gone.
TEST_P(ExitSignals, DuringARecordingGiveTheOutputBackAndEndCleanly) {
  start_recording();
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(app_->pid(), GetParam().signal), 0);
  const auto status = app_->wait_exit(10s);
  ASSERT_TRUE(status) << "still running 10 s after the signal";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  EXPECT_NE(speaker_mute().find("Mute: no"), std::string::npos) << speaker_mute();
  // The log is flushed before the end: its last records are there.
  EXPECT_NE(log_file().find(fmt::format("Quitting (signal {})", GetParam().signal)), std::string::npos) << log_file();
  EXPECT_NE(log_file().find("Restoring system audio (was_muted=false)"), std::string::npos) << log_file();
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignals, ::testing::ValuesIn(kExitSignals),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavrine::e2e
