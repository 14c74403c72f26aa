/*
 * Drives NormalFlow through its two entry points, start and start_at_startup, and through the tray
 * items and the fallback shortcut, then compares the recorded requests, threads, calls and log
 * lines. The order of the shell requests is part of the contract: tray, pill, then dashboard, with
 * the key monitor set up before the dashboard in start and after it in start_at_startup. Thread
 * bodies run inside run_all on the test's thread, so a test ends the monitor channel before it
 * lets a key loop run.
 */
#include "app/normal_flow.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "normal_flow_fakes.h"

namespace tavrine::app {
namespace {

using log::Level;
using shell::ShortcutState;
using test_support::FlowTest;

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(FlowTest, AfterSignInTheFlowBuildsTrayPillDashboardAndTheKeyHandler) {
  log::ScopedCapture cap;
  config::save_activation_key("right-option").ok();  // what onboarding left on disk
  NormalFlow flow(make_env());
  // The handed-in key "fn" differs from the saved "right-option" on purpose, so that monitor_keys_
  // shows which of the two was used.
  ASSERT_TRUE(flow.start(settings("de", "fn")).ok());

  EXPECT_EQ(app_.requests(), (std::vector<std::string>{"tray main", "create pill", "create dashboard"}));
  const auto tray = app_.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->icon_png, "png");
  EXPECT_EQ(tray->menu.size(), 3u);
  EXPECT_EQ(tray->menu[0].id, "dashboard");
  EXPECT_TRUE(tray->menu[1].id.empty());
  EXPECT_EQ(tray->menu[2].id, "quit");
  EXPECT_EQ(tray->menu[2].text, "tavrine beenden");

  const auto pill = app_.window("pill");
  ASSERT_TRUE(pill);
  EXPECT_TRUE(pill->spec.transparent);
  EXPECT_FALSE(pill->spec.decorations);
  EXPECT_FALSE(pill->spec.resizable);
  EXPECT_FALSE(pill->spec.focused);
  EXPECT_FALSE(pill->spec.focusable);
  EXPECT_TRUE(pill->spec.always_on_top);
  EXPECT_EQ(pill->spec.page, "index.html");
  EXPECT_EQ(pill->position.x, (1440 - 52) / 2.0);
  // x comes to 694 and y to 798. The height is taken from the work area; from the monitor's full
  // 900 it would be 868.
  EXPECT_EQ(pill->position.y, 830 - 22 - 10.0);
  EXPECT_TRUE(screen_change_) << "the screen watcher is registered";

  // The key is the one on disk, not the one handed in; only the key loop runs on the thread.
  EXPECT_EQ(monitor_keys_, (std::vector<std::string>{"right-option"}));
  EXPECT_EQ(spawner_.names(), (std::vector<std::string>{"key-handler"}));
  EXPECT_TRUE(cap.contains(Level::Info, "Key monitor active. Press activation key to record."));
  EXPECT_TRUE(cap.contains(Level::Info, "tavrine started."));
  // No fallback shortcut may exist while the monitor is alive, or one press could reach the
  // dictation by two ways.
  EXPECT_TRUE(app_.shortcuts().empty());

  // The monitor dies later: one error line, then the fallback shortcut.
  close_monitor_channel();
  // The key handler's body runs here, on this thread. It returns because the sender was dropped
  // just before, and registering the shortcut is the last thing it does after the loop.
  spawner_.run_all();
  EXPECT_EQ(dictation_.calls, (std::vector<std::string>{"key loop", "key loop ended"}));
  EXPECT_TRUE(cap.contains(Level::Error,
                           "Key monitor channel closed (monitor thread died). Registering fallback shortcut."));
  EXPECT_EQ(app_.shortcuts(), (std::vector<std::string>{"Option+Space"}));
}

// Separates the failures that start survives from those it reports. A dead monitor, even with its
// fallback refused, still gives ok and a dashboard. A missing tray, pill or key-handler thread
// ends start with that error, and the request list shows how far it got.
TEST_F(FlowTest, KeyMonitorFailureRowsStillGiveAWorkingFlow) {
  const struct {
    const char* name;
    const char* fail_request;  // a shell request that fails, or null
    // The name of a thread the spawner refuses, or null. In the "key-handler" row the requests
    // stop after the pill, which shows that start asks for this thread before it makes the
    // dashboard.
    const char* refuse_thread;
    std::optional<std::string> monitor_error;
    bool ok;
    std::string error;
    std::vector<std::string> requests;
    std::vector<std::pair<Level, std::string>> logs;
    bool started_line;
  } rows[] = {
      {"monitor fails: fallback shortcut",
       nullptr, nullptr, "Accessibility permission not granted", true, "",
       {"tray main", "create pill", "shortcut Option+Space", "create dashboard"},
       {{Level::Warn, "Key monitor failed: Accessibility permission not granted. Using fallback shortcut."}}, true},
      {"monitor fails and the shortcut is refused",
       "register_shortcut", nullptr, "Invalid activation key 'left-alt': no valid keys found", true, "",
       {"tray main", "create pill", "shortcut Option+Space", "create dashboard"},
       {{Level::Warn, "Key monitor failed: Invalid activation key 'left-alt': no valid keys found."},
        {Level::Warn, "Failed to register the fallback shortcut Option+Space: grab refused"}}, true},
      {"tray cannot be built",
       "create_tray", nullptr, std::nullopt, false, "grab refused", {"tray main"}, {}, false},
      {"pill cannot be built: the tray stays",
       "create_window", nullptr, std::nullopt, false, "grab refused", {"tray main", "create pill"}, {}, false},
      {"no thread for the key handler",
       nullptr, "key-handler", std::nullopt, false, "Failed to spawn key-handler: Resource temporarily unavailable",
       {"tray main", "create pill"}, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new shell for each row keeps the request list to that row's own requests and a planned
    // failure from reaching the next row.
    shell::FakeAppHandle app;
    app.set_monitors(app_.monitors());
    test_support::TimelineSpawner spawner(app);
    if (row.fail_request) app.fail_next(row.fail_request, "grab refused");
    if (row.refuse_thread) spawner.refuse(row.refuse_thread);
    monitor_error_ = row.monitor_error;
    auto env = make_env();
    env.app = &app;
    env.spawner = &spawner;
    // make_env bound the screens to the fixture's app_, so they have to be bound again to the
    // row's shell, like app and spawner above.
    env.screens = std::make_shared<ShellScreenInfo>(app);
    NormalFlow flow(env);
    log::ScopedCapture cap;
    auto result = flow.start(settings());
    EXPECT_EQ(result.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(result.error(), row.error);
    }
    EXPECT_EQ(app.requests(), row.requests);
    for (const auto& [level, text] : row.logs) EXPECT_TRUE(cap.contains(level, text)) << text;
    EXPECT_EQ(cap.contains(Level::Info, "tavrine started."), row.started_line);
  }
}

TEST_F(FlowTest, TheFlowStartsAtMostOncePerProcess) {
  NormalFlow flow(make_env());
  ASSERT_TRUE(flow.start_at_startup(settings()).ok());
  // Copies taken after the first start. Comparing whole lists catches an extra request or thread
  // of whatever kind.
  const auto requests = app_.requests();
  const auto threads = spawner_.names();
  log::ScopedCapture cap;
  // A sign-in or a finished onboarding racing with start-up changes nothing.
  EXPECT_TRUE(flow.start(settings()).ok());
  EXPECT_TRUE(flow.start_at_startup(settings()).ok());
  EXPECT_EQ(app_.requests(), requests);
  EXPECT_EQ(spawner_.names(), threads);
  // Still empty because start_at_startup leaves the monitor to a thread whose body has not been
  // run, and the later call to start did not open one itself.
  EXPECT_EQ(monitor_keys_.size(), 0u);
  EXPECT_TRUE(cap.contains(Level::Info, "Normal flow already started; not starting it again"));
}

TEST_F(FlowTest, StartUpTwinFixesTheLaunchAgentFirstAndStartsTheMonitorOnItsOwnThread) {
  log::ScopedCapture cap;
  config::save_activation_key("right-option").ok();
  NormalFlow flow(make_env());
  ASSERT_TRUE(flow.start_at_startup(settings("en", "fn")).ok());

  EXPECT_EQ(app_.requests(), (std::vector<std::string>{"tray main", "create pill", "create dashboard"}));
  // The launch-agent fix before anything else, the key thread after the dashboard.
  EXPECT_EQ(spawner_.names(), (std::vector<std::string>{"", "key-monitor-init"}));
  // One entry for each thread: the first was asked for with 0 shell requests made, the second
  // after all 3, so after "create dashboard".
  EXPECT_EQ(spawner_.after_requests, (std::vector<std::size_t>{0, 3}));
  EXPECT_TRUE(cap.contains(Level::Info, "tavrine started."));
  EXPECT_TRUE(monitor_keys_.empty()) << "setup never waits for the monitor";

  // Must be set before run_all. The init thread starts the monitor and then stays in the key loop
  // on this same thread, so with a living sender run_all would not return.
  monitor_dies_at_once_ = true;
  spawner_.run_all();
  EXPECT_EQ(outside_, (std::vector<std::string>{"fix launch agent"}));
  // The key of the settings read at start, not the one on disk.
  EXPECT_EQ(monitor_keys_, (std::vector<std::string>{"fn"}));
}

TEST_F(FlowTest, KeyMonitorInitLogsEachOutcomeAndFallsBackOnce) {
  const struct {
    const char* name;
    std::optional<std::string> monitor_error;
    std::vector<std::string> dictation_calls;
    std::pair<Level, std::string> log;
  } rows[] = {
      {"monitor runs, its channel closes later", std::nullopt, {"key loop", "key loop ended"},
       {Level::Error, "Key monitor channel closed (monitor thread died). Registering fallback shortcut."}},
      {"monitor cannot start", "Key monitor startup timed out", {},
       {Level::Warn, "Key monitor failed: Key monitor startup timed out. Using fallback shortcut."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shell::FakeAppHandle app;
    test_support::FakeDictation dictation;
    monitor_error_ = row.monitor_error;
    auto env = make_env();
    env.app = &app;
    env.dictation = &dictation;
    NormalFlow flow(env);
    log::ScopedCapture cap;
    // Takes the pieces the init thread works with, so that the thread's function can be called
    // directly and one piece replaced.
    auto parts = flow.key_thread_parts();
    // The monitor's tap thread dies as soon as the loop is running.
    auto run_loop = parts.run_key_loop;
    // The wrapper drops the sender just before the real loop starts. By then the monitor has been
    // started and its sender stored, so the loop ends at once instead of blocking the test. In the
    // row where the monitor fails it is not called, hence the empty list of dictation calls.
    parts.run_key_loop = [&](KeyReceiver events) {
      close_monitor_channel();
      run_loop(std::move(events));
    };
    init_key_monitor_and_loop(parts, "fn");
    EXPECT_EQ(dictation.calls, row.dictation_calls);
    EXPECT_TRUE(cap.contains(row.log.first, row.log.second));
    // The line about an active monitor must appear only when the monitor did start.
    EXPECT_EQ(cap.contains(Level::Info, "Key monitor active. Press activation key to record."),
              !row.monitor_error);
    // Both ways of losing the monitor lead to the same shortcut, and a list with one entry shows
    // it was registered once.
    EXPECT_EQ(app.shortcuts(), (std::vector<std::string>{"Option+Space"}));
  }
}

// What a press does depends on the state at that moment: Idle starts, either kind of recording
// stops, and Processing is superseded. A release does nothing in the three states tried, so
// holding the keys is not needed.
TEST_F(FlowTest, FallbackShortcutTogglesADictationOnEachPress) {
  NormalFlow flow(make_env());
  ASSERT_EQ(flow.register_fallback_shortcut(), FallbackOutcome::Registered);
  const struct {
    AppState state;
    ShortcutState event;
    std::vector<std::string> calls;
  } rows[] = {
      {AppState::Idle, ShortcutState::Pressed, {"start_recording"}},
      {AppState::PushToTalk, ShortcutState::Pressed, {"stop_and_process"}},
      {AppState::HandsFree, ShortcutState::Pressed, {"stop_and_process"}},
      {AppState::Processing, ShortcutState::Pressed, {"supersede"}},
      {AppState::Idle, ShortcutState::Released, {}},
      {AppState::PushToTalk, ShortcutState::Released, {}},
      {AppState::Processing, ShortcutState::Released, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(event_name(row.state)) + (row.event == ShortcutState::Pressed ? " press" : " release"));
    // Assigned directly because set_state would add its own entry to calls.
    dictation_.current = row.state;
    dictation_.calls.clear();
    ASSERT_TRUE(app_.press_shortcut("Option+Space", row.event));
    EXPECT_EQ(dictation_.calls, row.calls);
  }
}

// Here the state is not set by hand between presses. The fake moves from Idle to PushToTalk on the
// first press, so the second takes the stop branch, and the releases between them add nothing.
TEST_F(FlowTest, TwoPressesMakeOneRecordingAndItsProcessing) {
  NormalFlow flow(make_env());
  ASSERT_EQ(flow.register_fallback_shortcut(), FallbackOutcome::Registered);
  app_.press_shortcut("Option+Space");
  app_.press_shortcut("Option+Space", ShortcutState::Released);
  EXPECT_EQ(dictation_.current, AppState::PushToTalk);
  app_.press_shortcut("Option+Space");
  app_.press_shortcut("Option+Space", ShortcutState::Released);
  EXPECT_EQ(dictation_.calls, (std::vector<std::string>{"start_recording", "stop_and_process"}));
}

TEST_F(FlowTest, TrayQuitDropsTheRecordingRestoresOutputAndExits) {
  const struct {
    AppState state;
    std::vector<std::string> dictation_calls;
  } rows[] = {
      {AppState::PushToTalk, {"discard_recording"}},
      {AppState::HandsFree, {"discard_recording"}},
      {AppState::Processing, {}},
      {AppState::Idle, {}},
  };
  // One flow serves all the rows, since the exit is only recorded and the tray goes on answering
  // clicks.
  NormalFlow flow(make_env());
  ASSERT_TRUE(flow.start(settings()).ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(event_name(row.state)));
    dictation_.current = row.state;
    dictation_.calls.clear();
    // Without this the entries of the row before would still be in the list and the exact
    // comparison below would fail.
    outside_.clear();
    ASSERT_TRUE(app_.click_tray_item("main", "quit"));
    EXPECT_EQ(dictation_.calls, row.dictation_calls);
    // The order matters: nothing after the exit would run in a real process, so the output has to
    // be restored first.
    EXPECT_EQ(outside_, (std::vector<std::string>{"restore output", "exit 0"}));
  }
}

TEST_F(FlowTest, TrayDashboardShowsTheOneDashboardOrMakesANewOne) {
  NormalFlow flow(make_env());
  ASSERT_TRUE(flow.start(settings()).ok());
  ASSERT_TRUE(app_.window("dashboard"));
  // Moves the focus away from the dashboard, so that the focus seen after the click must come from
  // the click.
  ASSERT_TRUE(app_.focus_window("pill").ok());

  ASSERT_TRUE(app_.click_tray_item("main", "dashboard"));
  auto requests = app_.requests();
  // Only the last two requests are compared, as the list also holds those made by start. No
  // "create dashboard" among them means the existing window was used again.
  EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()),
            (std::vector<std::string>{"show dashboard", "focus dashboard"}));
  EXPECT_TRUE(app_.window("dashboard")->focused);

  // Closed by the user, then reopened: a new window of the same make.
  ASSERT_TRUE(app_.close_window("dashboard").ok());
  ASSERT_TRUE(app_.click_tray_item("main", "dashboard"));
  const auto dashboard = app_.window("dashboard");
  ASSERT_TRUE(dashboard);
  // The window is made anew after the close, so these values come from the tray's own way of
  // opening it.
  EXPECT_EQ(dashboard->spec.page, "dashboard.html");
  EXPECT_EQ(dashboard->spec.title, "tavrine");
  EXPECT_EQ(dashboard->size.width, 820);
  EXPECT_EQ(dashboard->size.height, 636);
  EXPECT_EQ(dashboard->spec.min_size->width, 700);
  EXPECT_EQ(dashboard->spec.min_size->height, 420);
  EXPECT_TRUE(dashboard->spec.centered);
  EXPECT_TRUE(dashboard->spec.own_web_process);
  EXPECT_FALSE(has(app_.requests(), "exit 0"));
  // Opening the dashboard must not touch the output or end the process; those two belong to the
  // quit item.
  EXPECT_TRUE(outside_.empty());
}

TEST_F(FlowTest, TrayTextsFollowTheLanguageWithEnglishForAnUnknownOne) {
  const struct {
    const char* language;
    const char* tooltip;
  } rows[] = {{"en", "tavrine - Voice to Text"}, {"xx", "tavrine - Voice to Text"}, {"", "tavrine - Voice to Text"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    const auto menu = build_tray_menu(row.language);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].text, "Dashboard…");
    EXPECT_EQ(menu[2].text, "Quit tavrine");
    EXPECT_TRUE(menu[0].enabled && menu[2].enabled);
    shell::FakeAppHandle app;
    auto env = make_env();
    env.app = &app;
    env.screens = std::make_shared<ShellScreenInfo>(app);
    NormalFlow flow(env);
    // build_tray_menu was checked on its own above. This start shows that the same fallback
    // reaches the tray's title through the settings.
    ASSERT_TRUE(flow.start(settings(row.language)).ok());
    EXPECT_EQ(app.tray("main")->title, row.tooltip);
  }
}

}  // namespace
}  // namespace tavrine::app
