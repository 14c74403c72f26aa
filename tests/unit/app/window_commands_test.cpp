/*
 * Runs WindowCommands on a fake app with one monitor and checks where the pill is placed and what
 * is saved for it. The saved value is an anchor point, not the window's corner, so that the small
 * idle window and the large expanded one can change places around the same spot. Tests write the
 * anchor to the config, call a command, then compare the window and the config read back. The last
 * test covers the dashboard and the event that switches its page.
 */
#include "app/window_commands.h"

#include <gtest/gtest.h>

#include "account/config.h"
#include "base/log.h"
#include "shell/fake/fake_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {


class WindowCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
    shell::Monitor m;
    m.size = {1440, 900};
    // Leaves 70 points at the bottom for a panel; the default pill position is worked out from
    // this height.
    m.work_area_size = {1440, 830};
    app_.set_monitors({m});
    app_.set_pointer(shell::LogicalPosition{100, 100});
  }
  void open_pill(double x, double y, double w, double h) {
    shell::WindowSpec pill;
    pill.label = "pill";
    pill.position = shell::LogicalPosition{x, y};
    pill.size = {w, h};
    ASSERT_TRUE(app_.create_window(pill).ok());
  }
  // The anchor counts as saved only when both coordinates are present.
  std::optional<Point> saved_anchor() {
    auto b = config::load_config().behavior;
    if (!b.pill_position_x || !b.pill_position_y) return std::nullopt;
    return Point{*b.pill_position_x, *b.pill_position_y};
  }
  // The pill must be open, since the looked-up window is used without a check.
  Size pill_size() { return {app_.window("pill")->size.width, app_.window("pill")->size.height}; }

  test::TempDir dir_;
  test::ScopedEnv env_;
  shell::FakeAppHandle app_;
  // Built from app_, which therefore has to be declared above it.
  WindowCommands commands_{app_, std::make_shared<ShellScreenInfo>(app_)};
};

// The anchor is the middle of the width and, for an idle window, its bottom edge: 500 + 52 / 2 =
// 526 and 800 + 22 = 822. An expanded window has its anchor 40 points above the bottom: 500 + 310
// / 2 = 655 and 800 + 120 - 40 = 880. The last two rows mark the width at which the rule changes.
TEST_F(WindowCommandsTest, SavePositionStoresTheAnchorOfThePillInsideItsWindow) {
  const struct {
    const char* name;
    Rect window;
    Point anchor;
  } rows[] = {
      {"idle window", {500, 800, 52, 22}, {526, 822}},
      {"expanded window", {500, 800, 310, 120}, {655, 880}},
      {"53 x 23 counts as idle", {500, 800, 53, 23}, {526.5, 823}},
      {"54 x 22 counts as expanded", {500, 800, 54, 22}, {527, 782}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    open_pill(row.window.x, row.window.y, row.window.width, row.window.height);
    commands_.save_pill_position();
    EXPECT_EQ(saved_anchor(), row.anchor);
    // Closed so that the next row can create a window under the same label.
    ASSERT_TRUE(app_.close_window("pill").ok());
  }
}

TEST_F(WindowCommandsTest, SavePositionWithoutAPillStoresNothing) {
  commands_.save_pill_position();
  EXPECT_EQ(saved_anchor(), std::nullopt);
}

TEST_F(WindowCommandsTest, HoverAndIdleSwitchTheFormAroundTheSameAnchor) {
  open_pill(0, 0, 52, 22);
  // The window stands at 0, 0, so the positions checked below can only come from this saved
  // anchor.
  config::save_pill_position(600, 700);
  commands_.resize_pill_hover();
  EXPECT_EQ(pill_size(), (Size{310, 120}));
  EXPECT_EQ(app_.window("pill")->position.x, 600 - 115 - 40);
  commands_.show_pill();
  EXPECT_EQ(pill_size(), (Size{52, 22}));
  EXPECT_EQ(app_.window("pill")->position.x, 600 - 26);
  EXPECT_EQ(saved_anchor(), (Point{600, 700}));
}

TEST_F(WindowCommandsTest, ShowingThePillKeepsTheLargeWindowWhileADictationRuns) {
  const struct {
    AppState state;
    Size window;
  } rows[] = {
      {AppState::Idle, {52, 22}},
      {AppState::PushToTalk, {310, 120}},
      {AppState::HandsFree, {310, 120}},
      {AppState::Processing, {310, 120}},
  };
  AppState now = AppState::Idle;
  // The state is read through a reference at each call, so setting now is enough to change what
  // show_pill does.
  WindowCommands commands(app_, std::make_shared<ShellScreenInfo>(app_), [&now] { return now; });
  open_pill(0, 0, 310, 120);
  config::save_pill_position(600, 700);
  for (const auto& row : rows) {
    SCOPED_TRACE(event_name(row.state));
    now = row.state;
    // Makes the window large before each show, so that a small size afterwards proves show_pill
    // shrank it, which it does only when idle.
    commands.resize_pill_hover();
    commands.show_pill();
    EXPECT_EQ(pill_size(), row.window);
    EXPECT_EQ(app_.window("pill")->position.x, 600 - row.window.width / 2);
  }
}

TEST_F(WindowCommandsTest, ResetForgetsTheAnchorAndSavesAFreshDefault) {
  open_pill(0, 0, 52, 22);
  config::save_pill_position(50, 60);
  commands_.reset_pill_position();
  // Centred on the monitor, 10 points above the 70-point panel.
  EXPECT_EQ(app_.window("pill")->position.x, (1440 - 52) / 2.0);
  EXPECT_EQ(app_.window("pill")->position.y, 830 - 22 - 10.0);
  // The anchor of the new position: 694 + 26 = 720 across and 798 + 22 = 820 down, with nothing
  // left of the old 50, 60.
  EXPECT_EQ(saved_anchor(), (Point{720, 820}));
}

TEST_F(WindowCommandsTest, DashboardLogsHandsTheSwitchToTheDashboardPageOnly) {
  commands_.open_dashboard_logs();
  ASSERT_TRUE(app_.window("dashboard"));
  ASSERT_EQ(app_.emitted().size(), 1u);
  EXPECT_EQ(app_.emitted()[0].event, "switch-page");
  EXPECT_EQ(app_.emitted()[0].payload, "logs");
  EXPECT_EQ(app_.emitted()[0].page, "dashboard") << "held for the dashboard's page until it listens";

  // With the dashboard open it is shown again, not made twice, and switched again.
  commands_.open_dashboard_logs();
  // Kept in a local so that begin and end below belong to the same container.
  const auto requests = app_.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "create dashboard"), 1);
  ASSERT_EQ(app_.emitted().size(), 2u);
  EXPECT_EQ(app_.emitted()[1].page, "dashboard");
}

}  // namespace
}  // namespace tavrine::app
