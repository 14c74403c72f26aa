/*
 * Exercises the setup wizard's commands through the real dispatcher and the two ways of finishing
 * setup: from the page, and automatically after a passed key trial. The fixture hands one
 * OnboardingFlow to the commands and counts what that flow calls outside itself, while the
 * settings are written to a temporary directory and read back from there. Threads are held by
 * ManualSpawner, so a command's answer can be checked before its background work runs. Two
 * process-wide flags, AUTO_FINISH_ARMED and SETUP_COMPLETED_NOTICE, carry state between the steps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "account/config.h"
#include "app/commands.h"
#include "app/onboarding_commands.h"
#include "app/onboarding_flow.h"
#include "base/log.h"
#include "shell/fake/fake_app_handle.h"
#include "support/manual_spawner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Value = nlohmann::ordered_json;
using log::Level;
using platform::permissions::MicrophoneDetail;
using Strings = std::vector<std::string>;

// Only the microphone request can be made to fail, by setting request_error; the other two calls
// do nothing.
class ScriptedPermissions : public platform::permissions::PermissionsBackend {
 public:
  Status request_microphone() override { return request_error ? Status(Err(*request_error)) : Status(); }
  Status open_system_settings(std::string_view) override { return {}; }
  void request_accessibility() override {}
  std::optional<std::string> request_error;
};

class Onboarding : public ::testing::Test {
 protected:
  Onboarding() {
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    // Fixes the locale at C, whatever the machine running the tests has set.
    env_.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "C");
    // Both flags are globals that outlive a test, so each fixture clears them before it builds
    // anything.
    AUTO_FINISH_ARMED.store(false);
    SETUP_COMPLETED_NOTICE.store(false);

    OnboardingEnv flow_env;
    flow_env.app = &app_;
    flow_env.shared = &shared_;
    flow_env.spawner = &threads_;
    flow_env.start_normal_flow = [this](const config::Config& c) -> Status {
      // Noted before the error is returned, so a failed start counts as an attempt.
      normal_flows_.push_back(c);
      return normal_flow_error_ ? Status(Err(*normal_flow_error_)) : Status();
    };
    flow_env.fix_launch_agent = [this] { ++launch_agent_fixes_; };
    flow_env.open_dashboard = [this] { ++dashboards_; };
    flow_env.load_config = [] { return config::load_config(); };
    flow_env.detect_os_language = [this] { return os_language_; };
    flow_ = std::make_shared<OnboardingFlow>(std::move(flow_env));

    OnboardingCommandDeps deps;
    deps.app = &app_;
    // The commands and the tests share this flow, so a finish made through one is seen through the
    // other.
    deps.flow = flow_;
    deps.spawner = &threads_;
    deps.start_key_monitor = [this](std::string_view key) -> Result<KeyReceiver> {
      monitor_keys_.emplace_back(key);
      if (monitor_error_) return Err(*monitor_error_);
      // Moves out the fixture's only receiver, so a test can run one trial that gets events.
      return std::move(key_events_);
    };
    deps.permissions = &permissions_;
    deps.check_microphone = [this] {
      // set_mic takes the same lock, which keeps mic_ whole whichever thread the check runs on.
      std::lock_guard lock(mic_mu_);
      return mic_;
    };
    // Time enough for OnboardingMic::check to notice the waiting body and run it before the
    // command gives up.
    deps.mic_patience = 2s;
    install_onboarding_commands(dispatcher_, std::move(deps));
  }

  // Works for commands that answer before dispatch returns. With no answer by then the result is
  // an error, not a wait.
  Result<Value> call(std::string_view name, const json& args = json::object()) {
    std::optional<Result<Value>> got;
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [&](Result<Value> answer) { got = std::move(answer); })) << name;
    if (!got) return Err("no answer");
    return *got;
  }
  Value value_of(std::string_view name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.ok()) << name << ": " << (answer.ok() ? "" : answer.error());
    // The marker equals no expected value, so a failed command shows up in the caller's comparison
    // without reading a value that is not there.
    return answer.ok() ? *answer : Value("<error>");
  }
  std::string error_of(std::string_view name, const json& args = json::object()) {
    auto answer = call(name, args);
    return answer.ok() ? "<no error>" : answer.error();
  }
  void set_mic(MicrophoneDetail detail) {
    std::lock_guard lock(mic_mu_);
    mic_ = std::move(detail);
  }
  std::vector<std::string> events() const {
    Strings out;
    for (const auto& e : app_.emitted()) out.push_back(e.event);
    return out;
  }
  config::Config stored() const { return config::load_config(); }

  test::TempDir home_;
  test::ScopedEnv env_;
  shell::FakeAppHandle app_;
  SharedState shared_;
  test::ManualSpawner threads_;
  ScriptedPermissions permissions_;
  std::shared_ptr<OnboardingFlow> flow_;
  CommandDispatcher dispatcher_{CommandServices{}};

  std::vector<config::Config> normal_flows_;
  std::optional<std::string> normal_flow_error_;
  int launch_agent_fixes_ = 0;
  int dashboards_ = 0;
  std::optional<std::string> os_language_;
  Strings monitor_keys_;
  std::optional<std::string> monitor_error_;
  // The trial's monitor channel, made before its thread runs.
  std::pair<platform::Sender<KeyEvent>, KeyReceiver> channel_ = platform::make_channel<KeyEvent>();
  // These two are names for the halves of channel_, which must therefore be declared before them.
  // The channel exists from the start, so a test can send before the trial has asked for its
  // monitor.
  platform::Sender<KeyEvent>& keys_ = channel_.first;
  KeyReceiver& key_events_ = channel_.second;
  std::mutex mic_mu_;
  MicrophoneDetail mic_ = MicrophoneDetail::granted();
};

// The mic check spawns through ManualSpawner, which only keeps the body: run it when asked.
class OnboardingMic : public Onboarding {
 protected:
  // The command waits for its check, and the check waits for run_all. Both on one thread would
  // lock up until the patience ran out, so the command goes to a second thread while this one
  // waits for the body to arrive and runs it.
  Value check() {
    std::optional<Result<Value>> got;
    std::thread caller([&] {
      dispatcher_.dispatch("cmd_check_microphone_detail", json::object(), [&](Result<Value> a) { got = std::move(a); });
    });
    while (threads_.count() == 0) std::this_thread::sleep_for(1ms);
    threads_.run_all();
    caller.join();
    // Read only after the join, when the other thread can no longer write to got.
    return got && got->ok() ? **got : Value("<error>");
  }
};

TEST_F(Onboarding, SavedStepIsZeroOnAFreshInstallationAndKeepsWhatWasSaved) {
  EXPECT_EQ(value_of("cmd_get_onboarding_step"), 0);
  EXPECT_EQ(value_of("cmd_save_onboarding_step", {{"step", 4}}), Value(nullptr));
  EXPECT_EQ(value_of("cmd_get_onboarding_step"), 4);
  EXPECT_EQ(error_of("cmd_save_onboarding_step", {{"step", -1}}),
            "invalid args `step` for command `cmd_save_onboarding_step`: invalid value: integer `-1`, expected u32");
  // The refused -1 left the 4 saved earlier in place.
  EXPECT_EQ(value_of("cmd_get_onboarding_step"), 4);
}

TEST_F(Onboarding, DisarmingTwiceLogsOnce) {
  log::ScopedCapture cap;
  value_of("cmd_arm_auto_finish");
  value_of("cmd_arm_auto_finish");
  EXPECT_TRUE(AUTO_FINISH_ARMED.load());
  value_of("cmd_disarm_auto_finish");
  value_of("cmd_disarm_auto_finish");
  EXPECT_FALSE(AUTO_FINISH_ARMED.load());
  int armed = 0, disarmed = 0;
  for (const auto& r : cap.records()) {
    // Adds 1 for each record whose text matches, since the comparison gives a bool.
    armed += r.message == "Auto-finish armed: the next passed trial press ends setup";
    disarmed += r.message == "Auto-finish disarmed";
  }
  EXPECT_EQ(armed, 2);
  // Arming logs on every call, disarming only when the flag was really set, so two of each give 2
  // and 1.
  EXPECT_EQ(disarmed, 1);
}

TEST_F(OnboardingMic, PayloadFollowsTheDetailAndOnlyChangesAreLogged) {
  const struct {
    MicrophoneDetail detail;
    Value want;
  } rows[] = {
      {MicrophoneDetail::not_determined(), {{"status", "not_granted"}, {"detail", nullptr}}},
      {MicrophoneDetail::not_determined(), {{"status", "not_granted"}, {"detail", nullptr}}},
      {MicrophoneDetail::granted(), {{"status", "ok"}, {"detail", nullptr}}},
      {MicrophoneDetail::no_device(), {{"status", "no_device"}, {"detail", nullptr}}},
      {MicrophoneDetail::denied(), {{"status", "denied"}, {"detail", nullptr}}},
      {MicrophoneDetail::config_error("PulseAudio unavailable (Connection refused)"),
       {{"status", "config_error"}, {"detail", "PulseAudio unavailable (Connection refused)"}}},
      {MicrophoneDetail::config_error("PulseAudio unavailable (Connection refused)"),
       {{"status", "config_error"}, {"detail", "PulseAudio unavailable (Connection refused)"}}},
  };
  // One capture spans all seven rows, because whether a check is logged depends on the result
  // before it.
  log::ScopedCapture cap;
  for (const auto& row : rows) {
    set_mic(row.detail);
    const Value got = check();
    // Comparing the dumped text also fixes the order of the keys, status before detail.
    EXPECT_EQ(got.dump(), row.want.dump());
  }
  Strings logged;
  for (const auto& r : cap.records()) {
    if (r.message.starts_with("Onboarding mic check")) logged.push_back(r.message);
  }
  // Seven checks leave five lines: the second not_granted and the second config_error repeat the
  // row before them.
  EXPECT_EQ(logged, (Strings{"Onboarding mic check: not_granted", "Onboarding mic check: ok",
                             "Onboarding mic check: no_device", "Onboarding mic check: denied",
                             "Onboarding mic check: config_error (PulseAudio unavailable (Connection refused))"}));
}

TEST(BoundedMicCheck, ASoundServerThatHangsCostsTheCallerOnlyItsPatience) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int asked = 0;
  // The question blocks until release is set, playing a sound server that does not answer, and the
  // check waits 20 ms for it. This test uses real threads, as the patience is what it measures.
  BoundedMicCheck check(
      [&] {
        std::unique_lock lock(mu);
        ++asked;
        cv.wait(lock, [&] { return release; });
        return MicrophoneDetail::granted();
      },
      20ms, system_spawner());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check.check(), MicrophoneDetail::not_determined());
  // The first question is still open, so this call waits on it or gives up without asking another,
  // and asked stays at 1.
  EXPECT_EQ(check.check(), MicrophoneDetail::not_determined());
  // Two waits of 20 ms come to about 40 ms. The bound of one second leaves room for a busy
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  {
    // The waiting thread reads release under the same lock, so it cannot miss the change between
    // its test and its sleep.
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, 1) << "one question in flight at a time";
    release = true;
  }
  cv.notify_all();
  // The answer that came late is the next caller's.
  for (int i = 0; i < 100 && check.check() != MicrophoneDetail::granted(); ++i) std::this_thread::sleep_for(5ms);
  // A further question would be answered at once, since release stays true.
  EXPECT_EQ(check.check(), MicrophoneDetail::granted());
}

TEST_F(Onboarding, MicrophoneRequestFailureFailsTheCommandWithItsText) {
  EXPECT_EQ(value_of("cmd_request_microphone"), Value(nullptr));
  permissions_.request_error = "no sound server";
  log::ScopedCapture cap;
  EXPECT_EQ(error_of("cmd_request_microphone"), "no sound server");
  EXPECT_TRUE(cap.contains(Level::Warn, "Microphone request failed: no sound server"));
}

TEST_F(Onboarding, TrialEmitsEveryPressAndFinishesOnceWhenArmed) {
  // The command takes no key as an argument; the trial reads the one saved here, as monitor_keys_
  // shows below.
  ASSERT_TRUE(config::save_activation_key("right-control").ok());
  log::ScopedCapture cap;
  EXPECT_EQ(value_of("cmd_start_fn_trial"), Value(nullptr));
  // The command has already answered while the trial's body is still waiting in the spawner.
  ASSERT_EQ(threads_.count(), 1u);
  EXPECT_EQ(threads_.names(), (Strings{""}));
  value_of("cmd_arm_auto_finish");
  // The trial's loop blocks while it waits for events, so it runs on a second thread and this one
  // plays the keyboard.
  std::thread trial([this] { threads_.run_all(); });
  keys_.send(KeyEvent::Pressed);
  keys_.send(KeyEvent::Released);
  keys_.send(KeyEvent::Escape);
  keys_.send(KeyEvent::WrongAlt);
  keys_.send(KeyEvent::Pressed);
  keys_.send(KeyEvent::Released);
  // Closing the channel is what ends the trial's loop. Without it the join would wait for ever.
  keys_.reset();
  trial.join();

  EXPECT_EQ(monitor_keys_, (Strings{"right-control"}));
  // Six events were sent and five came out: Escape emits nothing.
  EXPECT_EQ(events(), (Strings{"fn-key-down", "fn-key-up", "fn-trial-wrong-alt", "fn-key-down", "fn-key-up"}));
  EXPECT_TRUE(cap.contains(Level::Info, "Key trial monitor started for onboarding (key=right-control, uses_altgr=false)"));
  EXPECT_TRUE(cap.contains(Level::Info, "Trial passed while armed: finishing setup"));
  // Finishing takes the flag down, so the second press finds the trial unarmed and asks for no
  // second finish.
  EXPECT_FALSE(AUTO_FINISH_ARMED.load());
  // The finish waits for the main thread; it runs there once.
  EXPECT_FALSE(flow_->finished());
  // The returned 1 is the number of tasks that were waiting, so two passed presses left a single
  // finish.
  EXPECT_EQ(app_.run_pending(), 1);
  EXPECT_TRUE(flow_->finished());
  EXPECT_TRUE(stored().behavior.onboarding_completed);
}

TEST_F(Onboarding, TrialWhoseMonitorCannotStartSaysSoAndEmitsNothing) {
  monitor_error_ = "XOpenDisplay failed";
  log::ScopedCapture cap;
  // The monitor is started on the trial's thread, after the answer, so its failure can reach the
  // log but not the caller.
  EXPECT_EQ(value_of("cmd_start_fn_trial"), Value(nullptr));
  threads_.run_all();
  EXPECT_TRUE(cap.contains(Level::Warn, "Key trial monitor failed: XOpenDisplay failed"));
  EXPECT_TRUE(events().empty());
}

TEST_F(Onboarding, TrialThatCannotGetAThreadFailsTheCommand) {
  threads_.refuse("");
  // The thread is asked for before the command answers, so this refusal does reach the caller,
  // unlike a monitor that cannot start.
  EXPECT_EQ(error_of("cmd_start_fn_trial"), "Failed to spawn key trial: Resource temporarily unavailable");
}

// The settings are accepted as an object or as an array in field order. An unknown field is
// ignored, a device that is null or left out becomes nullopt, and a language the program does not
// know is stored as given.
TEST_F(Onboarding, SavedConfigurationIsStoredAndStartAtLoginSwitched) {
  const struct {
    json cfg;
    std::string language;
    std::optional<std::string> device;
    bool autostart;
    // A running total over the rows, not a count for each: it grows only where autostart is
    // switched on, giving 1, 1, 2, 2.
    int fixes;
  } rows[] = {
      {{{"language", "fr"}, {"input_device", "USB Mic"}, {"autostart", true}, {"extra", 1}}, "fr", "USB Mic", true, 1},
      {json::array({"de", nullptr, false}), "de", std::nullopt, false, 1},
      {{{"language", "xx"}, {"autostart", true}}, "xx", std::nullopt, true, 2},
      {{{"language", "ja"}, {"input_device", ""}, {"autostart", false}}, "ja", "", false, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cfg.dump());
    EXPECT_EQ(value_of("cmd_save_onboarding_config", {{"cfg", row.cfg}}), Value(nullptr));
    EXPECT_EQ(stored().behavior.language, row.language);
    EXPECT_EQ(stored().behavior.input_device, row.device);
    // The device must change in the shared state as well as on disk, as the two are separate
    // copies.
    EXPECT_EQ(shared_.selected_device.get(), row.device);
    EXPECT_EQ(app_.autostart(), row.autostart);
    EXPECT_EQ(launch_agent_fixes_, row.fixes);
  }
}

TEST_F(Onboarding, ARefusedConfigurationStoresNothing) {
  // Gives the rows something to lose. Each expects "fr" and autostart still on, while the refused
  // input carries "de", autostart off, or both, so a partial store would be noticed.
  value_of("cmd_save_onboarding_config", {{"cfg", {{"language", "fr"}, {"autostart", true}}}});
  const std::string prefix = "invalid args `cfg` for command `cmd_save_onboarding_config`: ";
  const struct {
    json cfg;
    std::string error;
  } rows[] = {
      {{{"autostart", false}}, "missing field `language`"},
      {{{"language", "de"}}, "missing field `autostart`"},
      {json::array({"de", nullptr}), "invalid length 2, expected struct OnboardingConfig with 3 elements"},
      {json::array({"de", nullptr, false, 1}), "invalid length 4, expected fewer elements in array"},
      {json::array({"de", 5, false}), "invalid type: integer `5`, expected a string"},
      {nullptr, "invalid type: null, expected struct OnboardingConfig"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cfg.dump());
    // The prefix is the same for every row; only the reason after it differs.
    EXPECT_EQ(error_of("cmd_save_onboarding_config", {{"cfg", row.cfg}}), prefix + row.error);
    EXPECT_EQ(stored().behavior.language, "fr");
    EXPECT_TRUE(app_.autostart());
  }
}

TEST_F(Onboarding, FinishFromThePageClosesTheWizardAndStartsTheNormalFlowOnItsThread) {
  // The window labelled "setup" is the one finishing closes, so it has to exist for this test to
  // show anything.
  shell::WindowSpec wizard;
  wizard.label = "setup";
  ASSERT_TRUE(app_.create_window(wizard).ok());
  EXPECT_EQ(value_of("cmd_finish_onboarding"), Value(nullptr));
  // Completion is on disk before the normal flow's thread has run.
  EXPECT_TRUE(stored().behavior.onboarding_completed);
  EXPECT_FALSE(app_.has_window("setup"));
  EXPECT_TRUE(normal_flows_.empty()) << "not on the command's thread";
  threads_.run_all();
  EXPECT_EQ(normal_flows_.size(), 1u);
  // The page's finish leaves no notice and opens no dashboard; the automatic one does both.
  EXPECT_FALSE(SETUP_COMPLETED_NOTICE.load());
  EXPECT_EQ(dashboards_, 0);
}

TEST_F(Onboarding, FinishWithoutAWizardStillCompletesAndAFailedNormalFlowIsLogged) {
  normal_flow_error_ = "tray refused";
  log::ScopedCapture cap;
  value_of("cmd_finish_onboarding");
  // The failed start is logged and nothing more. Setup stays completed, because that was stored
  // before this thread ran.
  threads_.run_all();
  EXPECT_TRUE(stored().behavior.onboarding_completed);
  EXPECT_TRUE(cap.contains(Level::Error, "Failed to start normal flow: tray refused"));
}

TEST_F(Onboarding, AutomaticFinishStoresTheDefaultsAndLeavesTheNotice) {
  const struct {
    std::optional<std::string> os;
    std::string want;
  } rows[] = {{"de", "de"}, {std::nullopt, "en"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    // A flow finishes only once, so each row needs its own. The fields are filled by position and
    // must keep the order in which OnboardingEnv declares them.
    auto fresh = std::make_unique<OnboardingFlow>(OnboardingEnv{
        &app_, &shared_, &threads_,
        [this](const config::Config& c) -> Status {
          normal_flows_.push_back(c);
          return {};
        },
        [this] { ++launch_agent_fixes_; }, [this] { ++dashboards_; }, [] { return config::load_config(); },
        [os = row.os] { return os; }});
    // A device is saved first so that the nullopt expected below proves the finish reset it, and
    // did not merely find it unset.
    config::save_input_device("USB Mic");
    SETUP_COMPLETED_NOTICE.store(false);
    // The counter belongs to the fixture and runs on over the rows, so each row checks its own
    // increase.
    const int dashboards = dashboards_;
    fresh->finish_after_trial();
    threads_.run_all();
    // The system's language is used when one was detected, otherwise "en".
    EXPECT_EQ(stored().behavior.language, row.want);
    EXPECT_EQ(stored().behavior.input_device, std::nullopt);
    EXPECT_TRUE(app_.autostart());
    EXPECT_TRUE(stored().behavior.onboarding_completed);
    EXPECT_TRUE(SETUP_COMPLETED_NOTICE.load());
    EXPECT_EQ(dashboards_, dashboards + 1);
  }
}

TEST_F(Onboarding, TheTwoFinishesRunTheStepsOnce) {
  log::ScopedCapture cap;
  // Called directly, without a trial or the armed flag, so the only guard under test is the flow's
  // own.
  flow_->finish_after_trial();
  value_of("cmd_save_onboarding_config", {{"cfg", {{"language", "fr"}, {"autostart", true}}}});
  value_of("cmd_finish_onboarding");
  threads_.run_all();
  // One start and one dashboard in all: the first finish did the work and the page's finish added
  // nothing.
  EXPECT_EQ(normal_flows_.size(), 1u);
  EXPECT_EQ(dashboards_, 1);
  EXPECT_TRUE(cap.contains(Level::Info, "Onboarding already finished; ignoring the finish from the wizard"));

  // And the other way round, on a flow of its own.
  OnboardingFlow other(OnboardingEnv{&app_, &shared_, &threads_,
                                     [this](const config::Config& c) -> Status {
                                       normal_flows_.push_back(c);
                                       return {};
                                     },
                                     [] {}, [this] { ++dashboards_; }, [] { return config::load_config(); },
                                     [] { return std::optional<std::string>("de"); }});
  // Now the page comes first. The late automatic finish must neither start the normal flow again
  // nor open the dashboard.
  other.finish();
  other.finish_after_trial();
  threads_.run_all();
  // One more than before, from this flow's own first finish.
  EXPECT_EQ(normal_flows_.size(), 2u);
  // Unchanged, because the finish that won here is the page's, which opens no dashboard.
  EXPECT_EQ(dashboards_, 1);
  EXPECT_TRUE(cap.contains(Level::Info, "Onboarding already finished; ignoring the finish from the key trial"));
}

}  // namespace
}  // namespace tavrine::app
