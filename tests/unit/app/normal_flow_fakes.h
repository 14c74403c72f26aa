/*
 * Replaces what the normal flow reaches outside itself, so that a test can start it without a real
 * shell, keyboard or running thread. FlowTest::make_env wires the fakes into a FlowEnv through
 * pointers and lambdas that capture the fixture, so a flow must not outlive the fixture. What the
 * flow does is kept in plain lists in the order it happened, and those lists are what the tests
 * compare. Thread bodies wait in the spawner until a test runs them.
 */
#pragma once
// The world of the flow tests: a recording shell, a dictation machine that only records what
// it is asked, a key monitor whose channel the test holds, and threads run by hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/normal_flow.h"
#include "shell/fake/fake_app_handle.h"
#include "support/manual_spawner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app::test_support {

class FakeDictation : public Dictation {
 public:
  AppState state() override { return current; }
  void set_state(AppState s) override {
    calls.push_back("set_state " + std::string(event_name(s)));
    current = s;
  }
  // Changes current at once, so a second press of the shortcut finds a recording and takes the
  // stop branch.
  void start_recording() override {
    calls.push_back("start_recording");
    current = AppState::PushToTalk;
  }
  void stop_and_process() override {
    calls.push_back("stop_and_process");
    current = AppState::Processing;
  }
  void supersede() override { calls.push_back("supersede"); }
  // Throws the events away and returns once the channel is closed. When it runs on the test's own
  // thread the sender must be gone first, or recv would wait for ever.
  void run_key_loop(KeyReceiver events) override {
    calls.push_back("key loop");
    while (events.recv()) {
    }
    calls.push_back("key loop ended");
  }
  void discard_recording() override { calls.push_back("discard_recording"); }

  AppState current = AppState::Idle;
  std::vector<std::string> calls;
};

// Records, per thread started, how many shell requests had been made before it.
class TimelineSpawner : public test::ManualSpawner {
 public:
  explicit TimelineSpawner(shell::FakeAppHandle& app) : app_(app) {}
  Result<Thread> spawn(ThreadOptions options, std::function<void()> body) override {
    // Counted before the base class is asked, so a refused spawn leaves an entry too.
    after_requests.push_back(app_.requests().size());
    return ManualSpawner::spawn(std::move(options), std::move(body));
  }
  std::vector<std::size_t> after_requests;

 private:
  shell::FakeAppHandle& app_;
};

class FlowTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
    shell::Monitor m;
    m.size = {1440, 900};
    // The work area is 70 shorter than the monitor, so a position worked out from the full height
    // comes out different.
    m.work_area_size = {1440, 830};
    app_.set_monitors({m});
    app_.set_pointer(shell::LogicalPosition{10, 10});
  }

  FlowEnv make_env() {
    FlowEnv env;
    env.app = &app_;
    env.dictation = &dictation_;
    env.screens = std::make_shared<ShellScreenInfo>(app_);
    env.watch_screens = [this](std::function<void()> cb) { screen_change_ = std::move(cb); };
    env.start_key_monitor = [this](std::string_view key) -> Result<KeyReceiver> {
      monitor_keys_.emplace_back(key);
      // The key is noted before the error is returned, so a failed attempt still shows which key
      // was asked for.
      if (monitor_error_) return Err(*monitor_error_);
      auto [tx, rx] = platform::make_channel<KeyEvent>();
      // When tx is not moved out, it dies as the lambda returns and the receiver finds its channel
      // closed.
      if (!monitor_dies_at_once_) monitor_tx_ = std::move(tx);
      return std::move(rx);
    };
    env.spawner = &spawner_;
    env.load_config = [] { return config::load_config(); };
    env.fix_launch_agent = [this] { outside_.push_back("fix launch agent"); };
    env.restore_output = [this] { outside_.push_back("restore output"); };
    env.exit_process = [this](int status) { outside_.push_back("exit " + std::to_string(status)); };
    env.tray_icon_png = "png";
    return env;
  }

  config::Config settings(std::string language = "en", std::string key = "fn") {
    config::Config c;
    c.behavior.language = std::move(language);
    c.behavior.activation_key = std::move(key);
    c.behavior.onboarding_completed = true;
    return c;
  }

  // The key monitor's thread dies: its sender goes away.
  void close_monitor_channel() { monitor_tx_.reset(); }

  test::TempDir dir_;
  test::ScopedEnv env_;
  shell::FakeAppHandle app_;
  FakeDictation dictation_;
  TimelineSpawner spawner_{app_};
  std::function<void()> screen_change_;
  std::optional<std::string> monitor_error_;
  // The monitor's tap thread ends as soon as it has started, closing the channel.
  bool monitor_dies_at_once_ = false;
  std::vector<std::string> monitor_keys_;
  platform::Sender<KeyEvent> monitor_tx_;
  std::vector<std::string> outside_;
};

}  // namespace tavrine::app::test_support
