/*
 * Runs setup_app against a fake app, a fake thread spawner and a scheduler whose time moves only
 * when a test advances it. The hooks built by the fixture stand between setup and the outside:
 * they answer from token_ and trusted_ and record what they receive in links_ and pulls_. Table
 * tests build a new app, spawner, scheduler and flow for each row, then look at the windows,
 * thread names, log records and pending jobs left behind. The failure tests check that an error
 * from one step comes back as the result of setup.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "app/update_commands.h"
#include "base/log.h"
#include "normal_flow_fakes.h"
#include "support/manual_scheduler.h"

namespace tavrine::app {
namespace {

using log::Level;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The access check is passed as a callable so that the number of calls can be counted. With
// token=true and onboarded=false the answer is Onboarding whatever trusted says, so asked must
// stay 0; it becomes 1 only once both token and onboarded hold.
TEST(FirstWindow, FirstMatchingRowWinsAndAccessIsAskedOnlyWhenItDecides) {
  const struct {
    bool token, onboarded, trusted;
    FirstWindow expected;
    int access_asked;
  } rows[] = {
      {false, false, false, FirstWindow::Login, 0},
      {false, true, true, FirstWindow::Login, 0},
      {true, false, false, FirstWindow::Onboarding, 0},
      {true, false, true, FirstWindow::Onboarding, 0},
      {true, true, false, FirstWindow::OnboardingAgain, 1},
      {true, true, true, FirstWindow::NormalFlow, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "token=" << row.token << " onboarded=" << row.onboarded
                                    << " trusted=" << row.trusted);
    int asked = 0;
    EXPECT_EQ(choose_first_window(row.token, row.onboarded,
                                  [&] {
                                    ++asked;
                                    return row.trusted;
                                  }),
              row.expected);
    EXPECT_EQ(asked, row.access_asked);
  }
}

class SetupTest : public test_support::FlowTest {
 protected:
  SetupHooks hooks() { return hooks(app_); }
  // The lambdas keep references to the fixture and to app, so both must outlive every use of the
  // returned hooks, including jobs that run later from the scheduler.
  SetupHooks hooks(shell::FakeAppHandle& app) {
    SetupHooks h;
    h.load_token = [this, &app] {
      // The deep-link subscription must already stand when setup looks at anything.
      app.emit("host://open-url", nlohmann::json::array({"tavrine://callback?probe"}));
      return token_;
    };
    h.accessibility_trusted = [this] { return trusted_; };
    h.save_onboarding_step = [](std::uint32_t step) { config::save_onboarding_step(step); };
    h.on_deep_link = [this](const nlohmann::ordered_json& urls) { links_.push_back(urls); };
    h.open_onboarding = setup_onboarding_flow;
    h.pull_dictionary = [this] { ++pulls_; };
    // A copy that is no user install has no updater: the task says so once and ends.
    h.check_updates = [&app] {
      return run_update_cycle(app, []() -> Result<update::Updater> { return Err("not a user install"); });
    };
    return h;
  }
  // The flow is held in a member, not a local, so it still exists after setup returns and the test
  // goes on to inspect windows.
  Status run_setup(const config::Config& startup) {
    flow_ = std::make_unique<NormalFlow>(make_env());
    return setup_app(app_, startup, *flow_, hooks(), scheduler_);
  }
  // This config is only handed to setup as an argument and is not written to disk. A test that
  // also reads settings back must save them itself.
  config::Config startup(bool onboarded, std::string language = "en") {
    auto c = settings(std::move(language));
    c.behavior.onboarding_completed = onboarded;
    return c;
  }
  // Probes a fixed list of labels, so the result follows this order and not the order in which the
  // windows were opened.
  static std::vector<std::string> windows(const shell::FakeAppHandle& app) {
    std::vector<std::string> out;
    for (const char* label : {"login", "setup", "pill", "dashboard"})
      if (app.window(label)) out.push_back(label);
    return out;
  }

  // The defaults describe a signed-in user with access granted; a test changes only what its case
  // needs. Both values are read when a hook is called, not when the hooks are built.
  std::optional<std::string> token_ = "tok";
  bool trusted_ = true;
  std::vector<nlohmann::json> links_;
  int pulls_ = 0;
  test::ManualScheduler scheduler_;
  std::unique_ptr<NormalFlow> flow_;
};

TEST_F(SetupTest, EachRowOpensItsFirstWindowAndStartsThePeriodicJobs) {
  const struct {
    const char* name;
    std::optional<std::string> token;
    bool onboarded, trusted;
    std::vector<std::string> windows;
    bool tray;
    // Names in the order of spawning; an empty string is a thread started without a name.
    std::vector<std::string> threads;
    std::vector<std::string> logs;
    // Read back from the config on disk. It is 2 only in the row where access was lost, matching
    // the step named in that row's log line.
    std::uint32_t saved_step;
  } rows[] = {
      {"no token", std::nullopt, true, true, {"login"}, false, {},
       {"Not authenticated, showing login window", "Login window opened."}, 0},
      {"not onboarded", "tok", false, false, {"setup"}, false, {}, {}, 0},
      {"access lost since onboarding", "tok", true, false, {"setup"}, false, {},
       {"Accessibility not granted, re-showing onboarding from step 2"}, 2},
      {"signed in and onboarded", "tok", true, true, {"pill", "dashboard"}, true, {"", "key-monitor-init"},
       {"tavrine started."}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new config directory for each row keeps a step saved by one row from being read back in
    // the next.
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir.path().string());
    shell::FakeAppHandle app;
    test_support::TimelineSpawner spawner(app);
    test::ManualScheduler scheduler;
    // These two live in the fixture and would otherwise carry counts over from the previous row.
    links_.clear();
    pulls_ = 0;
    token_ = row.token;
    trusted_ = row.trusted;
    // The app, the spawner and the screen info are all pointed at this row's objects, so that the
    // flow acts on the same app as setup and the hooks.
    auto flow_env = make_env();
    flow_env.app = &app;
    flow_env.spawner = &spawner;
    flow_env.screens = std::make_shared<ShellScreenInfo>(app);
    NormalFlow flow(flow_env);
    // Must stand before setup_app to catch its records, and stays for the updater warning that
    // comes only when the scheduler is advanced.
    log::ScopedCapture cap;
    ASSERT_TRUE(setup_app(app, startup(row.onboarded), flow, hooks(app), scheduler).ok());

    EXPECT_EQ(windows(app), row.windows);
    EXPECT_EQ(app.tray("main").has_value(), row.tray);
    EXPECT_EQ(spawner.names(), row.threads);
    for (const auto& line : row.logs) EXPECT_TRUE(cap.contains(Level::Info, line)) << line;
    // Each token read emits one probe link, so exactly one entry shows that the handler was
    // listening at the first read and that no second probe reached it.
    EXPECT_EQ(links_.size(), 1u) << "the deep-link handler listens before anything else";
    const auto behavior = config::load_config().behavior;
    EXPECT_EQ(behavior.onboarding_step, row.saved_step);

    // The dictionary pull 3 s after start and then hourly; the update task at 5 s, in
    // every case.
    EXPECT_EQ(scheduler.pending(), 2u);
    scheduler.advance(milliseconds(2'999));
    EXPECT_EQ(pulls_, 0);
    scheduler.advance(milliseconds(1));
    EXPECT_EQ(pulls_, 1);
    EXPECT_FALSE(cap.contains(Level::Warn, "Updater init failed"));
    scheduler.advance(seconds(2));
    EXPECT_TRUE(cap.contains(Level::Warn, "Updater init failed: not a user install"));
    // What remains is the dictionary pull, which schedules itself again after each run.
    EXPECT_EQ(scheduler.pending(), 1u) << "the update task ends without an updater";
    // An hour after the end of the first pull, not after start.
    scheduler.advance(seconds(3'600) - seconds(2) - milliseconds(1));
    // The clock stands at 5 s + 3597.999 s = 3602.999 s, one millisecond before 3 s + 3600 s. An
    // hourly job counted from start would have run at 3600 s and made this 2.
    EXPECT_EQ(pulls_, 1);
    scheduler.advance(milliseconds(1));
    EXPECT_EQ(pulls_, 2);
  }
}

// The completed flag is written to disk first, because the check is that saving step 2 leaves it
// set. The startup config passed to setup carries the language that selects the window title.
TEST_F(SetupTest, LostAccessKeepsOnboardingDoneAndTheWizardIsTitledInTheLanguage) {
  config::save_onboarding_completed(true);
  trusted_ = false;
  ASSERT_TRUE(run_setup(startup(true, "de")).ok());
  const auto behavior = config::load_config().behavior;
  EXPECT_TRUE(behavior.onboarding_completed);
  EXPECT_EQ(behavior.onboarding_step, 2u);
  const auto wizard = app_.window("setup");
  ASSERT_TRUE(wizard);
  EXPECT_EQ(wizard->spec.page, "setup.html");
  EXPECT_EQ(wizard->size.width, 480);
  EXPECT_EQ(wizard->size.height, 560);
  EXPECT_EQ(wizard->spec.title, "tavrine einrichten");
}

TEST_F(SetupTest, TheLoginWindowIsASmallFixedCentredWindow) {
  token_ = std::nullopt;
  ASSERT_TRUE(run_setup(startup(false)).ok());
  const auto login = app_.window("login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->spec.page, "login.html");
  EXPECT_EQ(login->spec.title, "tavrine");
  EXPECT_EQ(login->size.width, 380);
  EXPECT_EQ(login->size.height, 480);
  EXPECT_FALSE(login->spec.resizable);
  EXPECT_TRUE(login->spec.centered);
  EXPECT_TRUE(login->spec.focused);
  EXPECT_TRUE(login->spec.dark_theme);
}

// The failures follow the order of setup, and each row expects no pending job, which holds only if
// the periodic jobs start after the windows and threads.
TEST_F(SetupTest, AFailedStepEndsSetupWithItsErrorAndStartsNoJob) {
  const struct {
    const char* name;
    std::optional<std::string> token;
    // Makes the next request of this kind fail. Which window that hits depends on the token: the
    // login window without one, the pill with one.
    const char* fail_request;
    const char* refuse_thread;
    std::string error;
  } rows[] = {
      {"login window", std::nullopt, "create_window", nullptr, "no display"},
      {"tray", "tok", "create_tray", nullptr, "no display"},
      {"pill", "tok", "create_window", nullptr, "no display"},
      {"key thread", "tok", nullptr, "key-monitor-init",
       "Failed to spawn key-monitor-init: Resource temporarily unavailable"},
      {"launch-agent thread", "tok", nullptr, "", "failed to spawn thread: Resource temporarily unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shell::FakeAppHandle app;
    test_support::TimelineSpawner spawner(app);
    test::ManualScheduler scheduler;
    if (row.fail_request) app.fail_next(row.fail_request, "no display");
    // Tests the pointer, not the text: nullptr refuses nothing, while an empty string refuses the
    // unnamed thread.
    if (row.refuse_thread) spawner.refuse(row.refuse_thread);
    token_ = row.token;
    auto env = make_env();
    env.app = &app;
    env.spawner = &spawner;
    env.screens = std::make_shared<ShellScreenInfo>(app);
    NormalFlow flow(env);
    auto result = setup_app(app, startup(true), flow, hooks(), scheduler);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.error);
    EXPECT_EQ(scheduler.pending(), 0u);
  }
}

// The returned error is the general text for a thread that cannot be spawned; only the log record
// names the dictionary pull as the job that could not start.
TEST_F(SetupTest, NoThreadForThePeriodicJobsEndsSetupWithALogRecord) {
  log::ScopedCapture cap;
  scheduler_.refuse("Resource temporarily unavailable");
  auto result = run_setup(startup(true));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "failed to spawn thread: Resource temporarily unavailable");
  EXPECT_TRUE(cap.contains(Level::Error, "Cannot start the dictionary pull: Resource temporarily unavailable"));
}

}  // namespace
}  // namespace tavrine::app
