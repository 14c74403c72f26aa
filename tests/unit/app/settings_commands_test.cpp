/*
 * Runs the settings commands the way a page calls them, by name with JSON arguments through a
 * CommandDispatcher, and checks the answer, the config file and the effects on tray, key monitor
 * and autostart. The SettingsCommands fixture wires them to fakes and to a task runner that works
 * only when told, so a test can look at things between the request and its answer. Answers
 * collects what comes back. Tests that change deps_ do so before the commands are registered. The
 * AwaitCapturedKey tests skip the dispatcher and call the waiting function directly.
 */
#include "app/settings_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "account/config.h"
#include "app/normal_flow.h"
#include "base/log.h"
#include "i18n/catalogue.h"
#include "shell/fake/fake_app_handle.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "manual_tasks.h"
#include "support/wait.h"

namespace tavrine::app {
namespace {

using json = nlohmann::json;
using Value = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace km = platform::key_monitor;

// Every answer of one call, kept safe for answers from other threads.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<Value>> got;

  void add(Result<Value> answer) {
    std::lock_guard lock(mu);
    got.push_back(std::move(answer));
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  // Waits for the first answer: its value's dump, or its error text.
  std::string first(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu);
    // The condition is tested before any waiting, so a limit of 0s simply asks whether the answer
    // is already there.
    if (!cv.wait_for(lock, limit, [&] { return !got.empty(); })) return "<no answer>";
    return got[0].ok() ? got[0]->dump() : got[0].error();
  }
};

CommandServices services_with(TaskRunner* tasks) {
  CommandServices services;
  services.tasks = tasks;
  return services;
}

class SettingsCommands : public ::testing::Test {
 public:
  SettingsCommands() {
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    // The three unset variables take precedence over LANG. With them gone LANG alone decides the
    // system language, and a test needs to change only that.
    env_.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "C");
    deps_.app = &app_;
    deps_.shared = &shared_;
    deps_.tasks = &tasks_;
    deps_.hub = &hub_;
    deps_.clock = &clock_;
    // Reads devices_ at the time of the call, so tests may fill it after provide(); the counter
    // shows when the listing really ran.
    deps_.list_input_devices = [this] {
      ++device_lists_;
      return devices_;
    };
    deps_.ensure_launch_agent = [this] { ++launch_agent_checks_; };
  }

  void provide() { provide_settings_commands(dispatcher_, deps_); }

  std::shared_ptr<Answers> dispatch(std::string_view name, const json& args = json::object()) {
    // Shared with the callback, so a late answer still has a place to go after the test has
    // dropped its own pointer.
    auto answers = std::make_shared<Answers>();
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [answers](Result<Value> a) { answers->add(std::move(a)); })) << name;
    return answers;
  }
  // Calls a command that answers at once and gives its value's dump or its error text.
  std::string call(std::string_view name, const json& args = json::object()) {
    // Registers the commands on the first call only. Tests that call provide() themselves go
    // through dispatch() instead.
    if (!provided_) {
      provide();
      provided_ = true;
    }
    auto answers = dispatch(name, args);
    EXPECT_EQ(answers->count(), 1u) << name;
    return answers->first(0s);
  }

  std::string config_text() const {
    const auto path = home_.path() / "config/tavrine/config.toml";
    // A missing file reads as empty text, so one search covers both no file and no such line.
    return std::filesystem::exists(path) ? test::read_all(path) : std::string();
  }

  test::TempDir home_;
  test::ScopedEnv env_;
  shell::FakeAppHandle app_;
  SharedState shared_;
  ManualTasks tasks_;
  km::MonitorHub hub_;
  test::FakeClock clock_;
  std::vector<std::string> devices_;
  int device_lists_ = 0;
  int launch_agent_checks_ = 0;
  SettingsDeps deps_;
  CommandDispatcher dispatcher_{services_with(&tasks_)};
  bool provided_ = false;
};

// A saved value answers "null", the dump of an empty JSON value, and a refusal answers with its
// error text. Models are compared exactly, so neither "Auto" nor " auto" passes for "auto".
TEST_F(SettingsCommands, SavedSettingsReachTheFileOnlyWhenAccepted) {
  const struct {
    const char* command;
    json args;
    const char* answer;
    const char* stored;  // a line the file then holds; empty: nothing about it
  } cases[] = {
      {"cmd_save_mute", {{"mute", true}}, "null", "mute_on_recording = true"},
      {"cmd_save_mute", {{"mute", false}}, "null", "mute_on_recording = false"},
      {"cmd_save_stt_model", {{"model", "auto"}}, "null", "model = \"auto\""},
      {"cmd_save_stt_model", {{"model", "mai-transcribe-1.5"}}, "null", "model = \"mai-transcribe-1.5\""},
      {"cmd_save_stt_model", {{"model", "Auto"}}, "Unsupported model: Auto", ""},
      {"cmd_save_stt_model", {{"model", " auto"}}, "Unsupported model:  auto", ""},
      {"cmd_save_stt_model", {{"model", "mai-transcribe"}}, "Unsupported model: mai-transcribe", ""},
      {"cmd_save_lang", {{"lang", "de"}}, "null", "language = \"de\""},
      // Not checked: stored as given.
      {"cmd_save_lang", {{"lang", "tlh"}}, "null", "language = \"tlh\""},
      {"cmd_save_device", {{"device", "USB Mic"}}, "null", "input_device = \"USB Mic\""},
      {"cmd_save_activation_key", {{"key", "right-option"}}, "null", "activation_key = \"right-option\""},
      {"cmd_save_activation_key", {{"key", "a"}}, "err:error.activation_key_invalid|a", ""},
      {"cmd_save_activation_key", {{"key", "right-option+"}}, "err:error.activation_key_invalid|right-option+", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    // Each case starts without a file, or a line left by the case before could pass for its own.
    std::filesystem::remove_all(home_.path() / "config");
    EXPECT_EQ(call(c.command, c.args), c.answer);
    const std::string text = config_text();
    if (*c.stored) {
      EXPECT_NE(text.find(c.stored), std::string::npos) << text;
    } else {
      // A refused value may appear nowhere in the file; for the key "a" that rules out even a
      // single letter a. Rows with an empty stored text need a string argument, because
      // get<std::string>() throws on a boolean.
      EXPECT_EQ(text.find(c.args.begin().value().get<std::string>()), std::string::npos) << text;
    }
  }
}

TEST_F(SettingsCommands, TheEmptyModelLetsTheServiceChoose) {
  EXPECT_EQ(call("cmd_save_stt_model", {{"model", "auto"}}), "null");
  // The call before has stored "auto", so this one has a line to remove. The key must vanish from
  // the file and not stay behind with an empty value.
  EXPECT_EQ(call("cmd_save_stt_model", {{"model", ""}}), "null");
  EXPECT_EQ(config::load_config().api.model, "");
  EXPECT_EQ(config_text().find("model"), std::string::npos) << config_text();
}

TEST_F(SettingsCommands, DeviceNoneEmptyOrAbsentMeansTheSystemDefault) {
  const json no_device[] = {{{"device", ""}}, {{"device", nullptr}}, json::object()};
  for (const auto& args : no_device) {
    SCOPED_TRACE(args.dump());
    // Sets a real device first in each round, so that the checks below see both the shared state
    // and the file being cleared and not just never set.
    EXPECT_EQ(call("cmd_save_device", {{"device", "USB Mic"}}), "null");
    EXPECT_EQ(shared_.selected_device.get(), "USB Mic");
    EXPECT_EQ(config::load_config().behavior.input_device, "USB Mic");

    EXPECT_EQ(call("cmd_save_device", args), "null");
    EXPECT_EQ(shared_.selected_device.get(), std::nullopt);
    EXPECT_EQ(config::load_config().behavior.input_device, std::nullopt);
    EXPECT_EQ(config_text().find("input_device"), std::string::npos) << config_text();
  }
}

TEST_F(SettingsCommands, ActivationKeyReloadsTheRunningMonitor) {
  auto combo = std::make_shared<km::SharedCombo>();
  combo->combo.required = {62};  // right control
  {
    std::lock_guard lock(hub_.shared()->combo_mu);
    // A combo in the hub is what makes the monitor count as running. The test keeps its own
    // pointer to it, so the reload has to change this very object: putting a new one in its place
    // would leave 62 here.
    hub_.shared()->monitor_combo = combo;
  }
  log::ScopedCapture cap;
  EXPECT_EQ(call("cmd_save_activation_key", {{"key", "right-option"}}), "null");
  EXPECT_EQ(combo->combo.required, (km::KeyCodeSet{61}));
  EXPECT_TRUE(cap.contains(log::Level::Info, "Activation key hot-reloaded to 'right-option'"));

  // A refused key changes neither the file nor the monitor.
  EXPECT_EQ(call("cmd_save_activation_key", {{"key", "fn+x"}}), "err:error.activation_key_invalid|fn+x");
  EXPECT_EQ(combo->combo.required, (km::KeyCodeSet{61}));
  EXPECT_EQ(config::load_config().behavior.activation_key, "right-option");
}

// The key is written before the reload matters: without a running monitor the page still gets
// "null" and the failure is just a warning in the log.
TEST_F(SettingsCommands, ActivationKeyIsStoredWhileNoMonitorRuns) {
  log::ScopedCapture cap;
  EXPECT_EQ(call("cmd_save_activation_key", {{"key", "right-option+right-shift"}}), "null");
  EXPECT_EQ(config::load_config().behavior.activation_key, "right-option+right-shift");
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Hot-reload failed (restart may be needed): Key monitor not started yet"));
}

struct TrayTexts {
  std::string dashboard, quit, tooltip;
};

TrayTexts tray_texts(const shell::FakeAppHandle& app) {
  auto tray = app.tray(kTrayId);
  // Without a tray or with a menu of another length all texts stay empty, so the comparison fails
  // plainly instead of reading past the end.
  if (!tray || tray->menu.size() != 3) return {};
  return {tray->menu[0].text, tray->menu[2].text, tray->title};
}

// Runs through the languages on one tray, with German twice, so a change must also work from a
// menu that is already translated. An unknown or empty code shows English texts but is stored as
// it was given.
TEST_F(SettingsCommands, LanguageRelocalisesTheTrayUnknownCodesInEnglish) {
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.menu = build_tray_menu("en");
  spec.title = "tavrine - Voice to Text";
  ASSERT_TRUE(app_.create_tray(spec).ok());

  const struct {
    const char* lang;
    TrayTexts texts;
  } cases[] = {
      {"de", {"Übersicht…", "tavrine beenden", "tavrine – Sprache zu Text"}},
      {"en", {"Dashboard…", "Quit tavrine", "tavrine - Voice to Text"}},
      {"fr", {i18n::tr("fr", "tray.dashboard"), i18n::tr("fr", "tray.quit"), i18n::tr("fr", "tray.tooltip")}},
      {"de", {"Übersicht…", "tavrine beenden", "tavrine – Sprache zu Text"}},
      {"zz", {"Dashboard…", "Quit tavrine", "tavrine - Voice to Text"}},
      {"", {"Dashboard…", "Quit tavrine", "tavrine - Voice to Text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(call("cmd_save_lang", {{"lang", c.lang}}), "null");
    const auto texts = tray_texts(app_);
    EXPECT_EQ(texts.dashboard, c.texts.dashboard);
    EXPECT_EQ(texts.quit, c.texts.quit);
    EXPECT_EQ(texts.tooltip, c.texts.tooltip);
    EXPECT_EQ(config::load_config().behavior.language, c.lang);
  }
  // The French row takes its expected texts from the catalogue itself, so it would also pass if
  // French fell back to English. This shows that it does not.
  EXPECT_NE(i18n::tr("fr", "tray.quit"), "Quit tavrine");
  auto tray = app_.tray(kTrayId);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->menu[0].id, "dashboard");
  EXPECT_TRUE(tray->menu[1].id.empty());
  EXPECT_EQ(tray->menu[2].id, "quit");
}

// With no tray created yet, the save must still succeed and must not send the app a single tray
// request.
TEST_F(SettingsCommands, LanguageBeforeTheNormalFlowTouchesNoTray) {
  EXPECT_EQ(call("cmd_save_lang", {{"lang", "de"}}), "null");
  EXPECT_EQ(config::load_config().behavior.language, "de");
  for (const auto& request : app_.requests()) EXPECT_FALSE(request.starts_with("tray")) << request;
}

// Menu and tooltip are set independently, the menu first. Each failure is armed for one call, so
// the second save repairs the menu while the tooltip fails in its turn.
TEST_F(SettingsCommands, TrayFailuresAreLoggedAndNeverReachThePage) {
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.menu = build_tray_menu("en");
  ASSERT_TRUE(app_.create_tray(spec).ok());
  log::ScopedCapture cap;
  app_.fail_next("set_tray_menu", "menu gone");
  EXPECT_EQ(call("cmd_save_lang", {{"lang", "de"}}), "null");
  EXPECT_TRUE(cap.contains(log::Level::Error, "Tray menu relocalization failed: menu gone"));
  // The menu stays as it was; the tooltip is still set.
  EXPECT_EQ(tray_texts(app_).dashboard, "Dashboard…");
  EXPECT_EQ(app_.tray(kTrayId)->title, "tavrine – Sprache zu Text");

  app_.fail_next("set_tray_title", "title gone");
  EXPECT_EQ(call("cmd_save_lang", {{"lang", "de"}}), "null");
  EXPECT_TRUE(cap.contains(log::Level::Error, "Tray tooltip relocalization failed: title gone"));
  EXPECT_EQ(tray_texts(app_).dashboard, "Übersicht…");
}

// The answer is the state after the command; a missing or null "enabled" toggles. The launch agent
// is checked when the entry counts as off and is to be on, so "set on while on" skips it, while a
// failed read brings it even though the entry was on. Setting off must really switch off after a
// failed read, although the entry then already counts as off.
TEST_F(SettingsCommands, AutostartSwitch) {
  const struct {
    const char* name;
    bool before;
    bool read_fails;
    json args;
    bool after;
    int launch_agent_checks;
  } cases[] = {
      {"toggle on", false, false, json::object(), true, 1},
      {"toggle off", true, false, json::object(), false, 0},
      {"toggle with null", false, false, {{"enabled", nullptr}}, true, 1},
      // An unreadable state counts as off.
      {"toggle after a failed read", true, true, json::object(), true, 1},
      {"set on", false, false, {{"enabled", true}}, true, 1},
      {"set on while on", true, false, {{"enabled", true}}, true, 0},
      {"set off", true, false, {{"enabled", false}}, false, 0},
      {"set off while off", false, false, {{"enabled", false}}, false, 0},
      {"set off after a failed read", true, true, {{"enabled", false}}, false, 0},
      {"set on after a failed read", true, true, {{"enabled", true}}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launch_agent_checks_ = 0;
    if (c.before) ASSERT_TRUE(app_.enable_autostart().ok());
    else ASSERT_TRUE(app_.disable_autostart().ok());
    // Armed after the starting state is in place, so that the setup above does not use the failure
    // up.
    if (c.read_fails) app_.fail_next("autostart", "unreadable entry");
    EXPECT_EQ(call("cmd_toggle_autostart", c.args), c.after ? "true" : "false");
    EXPECT_EQ(app_.autostart(), c.after);
    EXPECT_EQ(launch_agent_checks_, c.launch_agent_checks);
    EXPECT_EQ(call("cmd_get_autostart"), c.after ? "true" : "false");
  }
  EXPECT_EQ(call("cmd_toggle_autostart", {{"enabled", "on"}}),
            "invalid args `enabled` for command `cmd_toggle_autostart`: invalid type: string \"on\", expected a boolean");
}

TEST_F(SettingsCommands, AutostartToggledTwiceIsWhereItWasAndAFailedReadIsOff) {
  for (bool start : {false, true}) {
    SCOPED_TRACE(start);
    if (start) ASSERT_TRUE(app_.enable_autostart().ok());
    else ASSERT_TRUE(app_.disable_autostart().ok());
    call("cmd_toggle_autostart");
    call("cmd_toggle_autostart");
    EXPECT_EQ(app_.autostart(), start);
  }
  ASSERT_TRUE(app_.enable_autostart().ok());
  app_.fail_next("autostart", "unreadable entry");
  EXPECT_EQ(call("cmd_get_autostart"), "false");
}

// With post_save set, the jobs go to a queue the test runs by hand. Reading the autostart state
// goes through the same queue, which is why it answers "true": it runs after the toggle asked for
// before it. Nothing may be answered or written until a job has run.
TEST_F(SettingsCommands, SavesRunInTheirQueueInOrderAndAnswerOnceWritten) {
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.menu = build_tray_menu("en");
  ASSERT_TRUE(app_.create_tray(spec).ok());
  ManualTasks saves;
  deps_.post_save = [&saves](std::function<void()> job) { saves.post(std::move(job)); };
  provide();
  auto lang = dispatch("cmd_save_lang", {{"lang", "de"}});
  auto mute = dispatch("cmd_save_mute", {{"mute", true}});
  auto toggled = dispatch("cmd_toggle_autostart", {{"enabled", true}});
  auto read = dispatch("cmd_get_autostart");
  // A refused model is answered at once and queues nothing.
  auto model = dispatch("cmd_save_stt_model", {{"model", "Auto"}});
  EXPECT_EQ(model->first(0s), "Unsupported model: Auto");

  ASSERT_EQ(saves.tasks.size(), 4u);
  EXPECT_EQ(lang->count() + mute->count() + toggled->count() + read->count(), 0u);
  EXPECT_EQ(config_text(), "");

  // Runs the first job alone. Its answer, the file and the tray are then all up to date while the
  // next save still waits.
  saves.tasks.front()();
  saves.tasks.pop_front();
  EXPECT_EQ(lang->first(0s), "null");
  EXPECT_NE(config_text().find("language = \"de\""), std::string::npos);
  EXPECT_EQ(tray_texts(app_).dashboard, "Übersicht…");
  EXPECT_EQ(mute->count(), 0u);

  saves.run_all();
  EXPECT_EQ(mute->first(0s), "null");
  EXPECT_NE(config_text().find("mute_on_recording = true"), std::string::npos);
  EXPECT_EQ(toggled->first(0s), "true");
  EXPECT_EQ(read->first(0s), "true");
}

// The language part of the locale is looked up at each call: "pt_BR.UTF-8" gives "pt", while "C"
// and the unknown "xx" fall back to "en".
TEST_F(SettingsCommands, DefaultLanguageFromTheSystemElseEnglish) {
  const struct {
    const char* lang;
    const char* answer;
  } cases[] = {{"de_DE.UTF-8", "\"de\""}, {"C", "\"en\""}, {"xx_YY.UTF-8", "\"en\""}, {"pt_BR.UTF-8", "\"pt\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    env_.set("LANG", c.lang);
    EXPECT_EQ(call("cmd_get_default_language"), c.answer);
  }
}

TEST_F(SettingsCommands, DeviceListAnswersLaterFromAWorker) {
  provide();
  devices_ = {"Built-in Audio Analog Stereo", "USB Mic"};
  auto answers = dispatch("cmd_list_input_devices");
  // Nothing was asked of the sound server on the calling (main) thread.
  EXPECT_EQ(answers->count(), 0u);
  EXPECT_EQ(device_lists_, 0);
  tasks_.run_all();
  EXPECT_EQ(answers->first(0s), R"(["Built-in Audio Analog Stereo","USB Mic"])");
  // The second request must list the devices again and not repeat the earlier answer; finding none
  // is an empty list, not an error.
  devices_.clear();
  answers = dispatch("cmd_list_input_devices");
  tasks_.run_all();
  EXPECT_EQ(answers->first(0s), "[]");
}

// The capture's sender, as the monitor's tap holds it.
bool send_captured(km::MonitorHub& hub, const std::string& text) {
  // The lock covers both the check and the send, so the sender cannot be replaced in between.
  // Gives false when no capture holds a sender.
  std::lock_guard lock(hub.shared()->capture_mu);
  return hub.shared()->capture_sender && hub.shared()->capture_sender->send(text);
}

TEST_F(SettingsCommands, KeyCaptureAnswersTheFirstKeyAndStaysOn) {
  provide();
  log::ScopedCapture cap;
  auto answers = dispatch("cmd_start_key_capture");
  tasks_.run_queued();  // the command's task; its wait is a job of its own, not yet run
  EXPECT_TRUE(cap.contains(log::Level::Info, "Starting key capture"));
  EXPECT_TRUE(km::is_capture_active(hub_));
  ASSERT_EQ(tasks_.tasks.size(), 1u);
  // The key is sent before the waiting job has started; the channel must hold it until then.
  ASSERT_TRUE(send_captured(hub_, "right-option"));
  tasks_.run_all();
  EXPECT_EQ(answers->first(0s), "\"right-option\"");
  // A received key does not end capture mode. That takes the stop command below.
  EXPECT_TRUE(km::is_capture_active(hub_));
  EXPECT_EQ(answers->count(), 1u);

  auto stop = dispatch("cmd_stop_key_capture");
  EXPECT_EQ(stop->first(0s), "null");
  EXPECT_FALSE(km::is_capture_active(hub_));
}

// However the waiting job fails, the page must get exactly one answer and capture mode must end,
// or the monitor would go on capturing with nobody waiting. A thrown value that is no
// std::exception has no message, hence "unknown failure".
TEST_F(SettingsCommands, KeyCaptureFailuresOfTheJobEndCaptureMode) {
  const struct {
    const char* name;
    std::function<Result<std::string>(platform::Receiver<std::string>&)> await_key;
    bool run;  // false: the runner drops the job unrun
    const char* answer;
  } cases[] = {
      {"throws", [](platform::Receiver<std::string>&) -> Result<std::string> { throw std::runtime_error("boom"); },
       true, "Task error: boom"},
      {"throws something else", [](platform::Receiver<std::string>&) -> Result<std::string> { throw 7; }, true,
       "Task error: unknown failure"},
      {"dropped", nullptr, false, "Task error: the task was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deps_.await_key = c.await_key;
    // Registers the commands again in each round, so that they use the await_key just set.
    provide();
    auto answers = dispatch("cmd_start_key_capture");
    tasks_.run_queued();
    EXPECT_TRUE(km::is_capture_active(hub_));
    if (!c.run) {
      // Destroys the waiting job without running it; letting go of the job has to produce the
      // answer.
      tasks_.tasks.clear();
    } else {
      tasks_.run_all();
    }
    EXPECT_EQ(answers->first(0s), c.answer);
    EXPECT_EQ(answers->count(), 1u);
    EXPECT_FALSE(km::is_capture_active(hub_));
  }
}

// On the real runner and the fake clock: a minute without a key ends the capture.
TEST_F(SettingsCommands, KeyCaptureTimesOutAfterAMinuteOnTheClock) {
  ThreadPool pool(4);
  deps_.tasks = &pool;
  // The fixture's dispatcher is tied to the manual runner, so this test builds its own on the
  // pool.
  CommandDispatcher dispatcher{services_with(&pool)};
  provide_settings_commands(dispatcher, deps_);
  log::ScopedCapture cap;
  auto answers = std::make_shared<Answers>();
  dispatcher.dispatch("cmd_start_key_capture", json::object(), [answers](Result<Value> a) { answers->add(std::move(a)); });
  ASSERT_TRUE(test::wait_until([&] { return km::is_capture_active(hub_); }, 10s));
  // One second short of the limit there must be no answer yet; the next second completes the 60.
  clock_.advance(59s);
  EXPECT_EQ(answers->count(), 0u);
  clock_.advance(1s);
  EXPECT_EQ(answers->first(), "Key capture timed out");
  EXPECT_FALSE(km::is_capture_active(hub_));
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Key capture ended with no key (timed out waiting on channel); capture released"));
}

TEST(AwaitCapturedKey, AKeyJustBeforeTheMinuteWins) {
  test::FakeClock clock;
  auto [tx, rx] = platform::make_channel<std::string>();
  int stops = 0;
  // The key comes at 59 of the 60 seconds, from another thread, while the test waits. The stop
  // callback must not run, because a captured key leaves capture mode on.
  std::thread user([&, tx = std::move(tx)] {
    clock.advance(59s);
    tx.send("left-command+space");
  });
  auto key = await_captured_key(rx, 60s, clock, [&] { ++stops; });
  // Joined before the ASSERT, which returns from the test when it fails: destroying a thread that
  // is still joinable ends the whole process.
  user.join();
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, "left-command+space");
  EXPECT_EQ(stops, 0);
}

TEST(AwaitCapturedKey, AClosedChannelEndsTheWaitWithoutEndingANewerCapture) {
  km::MonitorHub hub;
  auto first = km::start_key_capture(hub);
  ASSERT_TRUE(first.ok());
  // A second capture takes the monitor's sender over; the first wait ends at once.
  auto second = km::start_key_capture(hub);
  ASSERT_TRUE(second.ok());
  log::ScopedCapture cap;
  test::FakeClock clock;
  // Starting the second capture dropped the first one's sender, so this wait ends with no time
  // passing on the clock. It gives the same error as a timeout but must not call the stop
  // callback, which would switch off the capture now running.
  auto ended = await_captured_key(*first, 60s, clock, [&] { km::stop_key_capture(hub); });
  EXPECT_EQ(ended.ok() ? *ended : ended.error(), "Key capture timed out");
  EXPECT_TRUE(cap.contains(log::Level::Warn,
                           "Key capture ended with no key (channel is empty and sending half is closed); capture released"));
  EXPECT_TRUE(km::is_capture_active(hub));
  ASSERT_TRUE(send_captured(hub, "fn"));
  // The second receiver still gets its key, which shows that the end of the first wait left it
  // alone.
  auto key = await_captured_key(*second, 60s, clock, [&] { km::stop_key_capture(hub); });
  EXPECT_EQ(key.ok() ? *key : key.error(), "fn");
}

}  // namespace
}  // namespace tavrine::app
