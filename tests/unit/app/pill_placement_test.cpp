/*
 * Pins down where the pill window goes, first by calling the geometry functions with hand-built
 * screens, then by driving a fake app handle and reading its window and its request log. What the
 * config keeps is an anchor, the middle of the pill's bottom edge, and the window corner of either
 * form is worked out from it. The clamp that lifts the pill above a bottom panel acts on the way
 * to the window, so the saved anchor outlives a dock that comes and goes. DockWatcher extends the
 * PillWindow fixture and fires screen notifications by hand.
 */
#include "app/pill_placement.h"

#include <gtest/gtest.h>

#include "account/config.h"
#include "app/shell_dictation_ui.h"
#include "base/log.h"
#include "shell/fake/fake_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {

using log::Level;

std::string str(Point p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

// A monitor of `w` x `h` points at (x, y) with panels of the given thickness.
Screen screen(double x, double y, double w, double h, double bottom = 0, double left = 0, double top = 0) {
  // The work area is what the panels leave of the frame: bottom = 70 on 1440 x 900 leaves it 830
  // high, and the missing 70 is the inset the placement reads. A left or top panel moves the
  // origin and shrinks the size by the same amount, so the lower edges of both rectangles still
  // meet.
  return Screen{{x, y, w, h}, {x + left, y + top, w - left, h - top - bottom}};
}

// Goes from points to physical pixels: 1440 x 900 at scale 2 becomes 2880 x 1800. The casts cut
// off fractions, so pick sizes and scales whose products are whole.
shell::Monitor monitor(Screen s, double scale) {
  shell::Monitor m;
  m.position = {static_cast<std::int32_t>(s.frame.x * scale), static_cast<std::int32_t>(s.frame.y * scale)};
  m.size = {static_cast<std::uint32_t>(s.frame.width * scale), static_cast<std::uint32_t>(s.frame.height * scale)};
  m.work_area_position = {static_cast<std::int32_t>(s.work_area.x * scale),
                          static_cast<std::int32_t>(s.work_area.y * scale)};
  m.work_area_size = {static_cast<std::uint32_t>(s.work_area.width * scale),
                      static_cast<std::uint32_t>(s.work_area.height * scale)};
  m.scale_factor = scale;
  return m;
}

// The Expanded window is its pill plus 40 points on each side, 230 + 80 = 310 by 40 + 80 = 120, so
// its corner lies 40 left of and above the pill's. Idle has no margin and both corners are the
// same.
TEST(PillPlacement, LayoutKeepsTheLargePillInsideAFortyPointMargin) {
  const auto idle = pill_layout(PillForm::Idle);
  EXPECT_EQ(idle.pill, (Size{52, 22}));
  EXPECT_EQ(idle.window, (Size{52, 22}));
  EXPECT_EQ(window_corner({574, 878}, PillForm::Idle), (Point{574, 878}));

  const auto large = pill_layout(PillForm::Expanded);
  EXPECT_EQ(large.pill, (Size{230, 40}));
  EXPECT_EQ(large.window, (Size{310, 120}));
  EXPECT_EQ(window_corner({485, 860}, PillForm::Expanded), (Point{445, 820}));
  // Both forms share the anchor, so the pill grows upwards and to both sides.
  EXPECT_EQ(anchor_of(pill_from_anchor({600, 900}, idle.pill), idle.pill), (Point{600, 900}));
  EXPECT_EQ(anchor_of(pill_from_anchor({600, 900}, large.pill), large.pill), (Point{600, 900}));
}

// The pill is centred on the full frame and stands 10 points above the bottom inset: on the laptop
// x = (1440 - 52) / 2 = 694 and y = 900 - 22 - 70 - 10 = 798. Centring on the work area instead
// would put the side dock case at 64 + (1376 - 52) / 2 = 726.
TEST(PillPlacement, DefaultPlaceFollowsThePointerPrimaryAndBottomPanel) {
  const Screen laptop = screen(0, 0, 1440, 900, /*bottom=*/70);
  const Screen side_dock = screen(0, 0, 1440, 900, 0, /*left=*/64);
  const Screen right = screen(1440, 0, 1920, 1080, /*bottom=*/40);
  const Screen top_panel = screen(0, 0, 1280, 800, 0, 0, /*top=*/32);
  const Size idle{52, 22};
  const struct {
    const char* name;
    std::vector<Screen> screens;
    // Chosen when the pointer is missing or off the screens. Its own panel is then left out of the
    // sum: the right screen gives 1080 - 22 - 10 = 1048 despite its 40-point panel.
    std::optional<Screen> primary;
    // The first reading picks the screen, the second the inset. A pointer that moves from the
    // laptop to the right screen in between gives the laptop's x of 694 with the other screen's
    // 40: y = 900 - 22 - 40 - 10 = 828.
    std::optional<Point> pointer, pointer_again;
    Point expected;
  } cases[] = {
      {"bottom dock under the pointer", {laptop}, laptop, Point{0, 0}, Point{0, 0}, {694, 798}},
      {"dock at a side leaves no inset", {side_dock}, side_dock, Point{700, 400}, Point{700, 400}, {694, 868}},
      {"a top panel leaves no inset", {top_panel}, top_panel, Point{5, 5}, Point{5, 5}, {614, 768}},
      {"second monitor under the pointer", {laptop, right}, laptop, Point{2000, 10}, Point{2000, 10},
       {1440 + (1920 - 52) / 2.0, 1080 - 22 - 40 - 10}},
      {"no pointer: primary, no inset", {laptop, right}, right, std::nullopt, std::nullopt,
       {1440 + (1920 - 52) / 2.0, 1080 - 22 - 10}},
      {"pointer off every monitor: primary, no inset", {laptop, right}, right, Point{-5, -5}, Point{-5, -5},
       {1440 + (1920 - 52) / 2.0, 1080 - 22 - 10}},
      {"no primary: the first monitor", {laptop, right}, std::nullopt, Point{-5, -5}, Point{-5, -5},
       {694, 900 - 22 - 10}},
      {"pointer moved between readings: inset of the second", {laptop, right}, laptop, Point{10, 10},
       Point{2000, 10}, {694, 900 - 22 - 40 - 10}},
      {"no monitor at all", {}, std::nullopt, Point{0, 0}, Point{0, 0}, {400, 700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_pill_place(c.screens, c.primary, c.pointer, c.pointer_again, idle), c.expected)
        << str(default_pill_place(c.screens, c.primary, c.pointer, c.pointer_again, idle));
  }
}

// A 230 x 40 pill at (485, 860) has its centre at (600, 880), which picks the laptop. Its top may
// lie no lower than 830 - 40 - 10 = 780, and smaller values pass unchanged. Without a bottom inset
// there is no limit, so 880 stays beside a side dock although 900 - 40 - 10 would be 850.
TEST(PillPlacement, ClampPullsThePillOutOfTheBottomPanelOfTheScreenUnderItsCentre) {
  const Screen laptop = screen(0, 0, 1440, 900, /*bottom=*/70);  // dock top at 830
  const Screen side_dock = screen(0, 0, 1440, 900, 0, /*left=*/64);
  const Size large{230, 40};
  const struct {
    const char* name;
    std::vector<Screen> screens;
    Point top_left;
    double expected_y;
  } cases[] = {
      {"inside the dock zone", {laptop}, {485, 860}, 830 - 40 - 10},
      {"exactly at the limit", {laptop}, {485, 780}, 780},
      {"above the limit", {laptop}, {485, 500}, 500},
      {"dock at a side", {side_dock}, {485, 880}, 880},
      // A saved place on a monitor that is gone is used as it is.
      {"centre on no screen", {laptop}, {3000, 2000}, 2000},
      {"no screens", {}, {485, 860}, 860},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_above_dock(c.screens, c.top_left, large), c.expected_y);
  }
}

// Pixels are divided by the scale before anything else. At scale 2 a 620 x 240 window at (1000,
// 1600) is 310 x 120 at (500, 800), so the anchor is x = 500 + 155 = 655 and y = 800 + 120 - 40 =
// 880.
TEST(PillPlacement, AnchorOfADraggedWindowTakesOffTheLargeMargin) {
  const auto geometry = [](int x, int y, unsigned w, unsigned h, double scale) {
    shell::WindowGeometry g;
    g.outer_position = {x, y};
    g.outer_size = {w, h};
    g.scale_factor = scale;
    return g;
  };
  const struct {
    const char* name;
    // The form is told from the window size, with one point of slack. At 53 x 23 no margin comes
    // off and y = 800 + 23 = 823; at 54 wide it does and y = 800 + 22 - 40 = 782.
    shell::WindowGeometry window;
    Point anchor;
  } cases[] = {
      {"idle at scale 2", geometry(1000, 1600, 104, 44, 2), {526, 822}},
      {"expanded at scale 2", geometry(1000, 1600, 620, 240, 2), {655, 880}},
      {"idle at scale 1", geometry(500, 800, 52, 22, 1), {526, 822}},
      {"expanded at scale 1", geometry(500, 800, 310, 120, 1), {655, 880}},
      {"53 x 23 still counts as idle", geometry(500, 800, 53, 23, 1), {526.5, 823}},
      {"54 wide counts as expanded", geometry(500, 800, 54, 22, 1), {527, 782}},
      {"unreadable scale counts as 1", geometry(500, 800, 52, 22, 0), {526, 822}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anchor_from_window(c.window), c.anchor) << str(anchor_from_window(c.window));
  }
}

class PillWindow : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before any load or save, so that anchors land in the temp directory and not in the
    // config of whoever runs the tests.
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
    shell::WindowSpec pill;
    pill.label = "pill";
    ASSERT_TRUE(app_.create_window(pill).ok());
  }
  void save_anchor(double x, double y) { config::save_pill_position(x, y); }
  std::optional<Point> saved_anchor() {
    auto b = config::load_config().behavior;
    if (!b.pill_position_x || !b.pill_position_y) return std::nullopt;
    return Point{*b.pill_position_x, *b.pill_position_y};
  }
  // Reads the window without checking that it exists, so the pill must still be open.
  Point window_place() {
    auto w = app_.window("pill");
    return {w->position.x, w->position.y};
  }
  Size window_size() {
    auto w = app_.window("pill");
    return {w->size.width, w->size.height};
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  shell::FakeAppHandle app_;
};

TEST_F(PillWindow, SavedAnchorPlacesBothFormsAroundTheSamePoint) {
  save_anchor(600, 900);
  resize_pill(app_, PillForm::Idle);
  EXPECT_EQ(window_size(), (Size{52, 22}));
  EXPECT_EQ(window_place(), (Point{574, 878}));
  EXPECT_TRUE(app_.window("pill")->always_on_top);

  resize_pill(app_, PillForm::Expanded);
  EXPECT_EQ(window_size(), (Size{310, 120}));
  EXPECT_EQ(window_place(), (Point{445, 820}));
  EXPECT_EQ(saved_anchor(), (Point{600, 900}));
  // Size first, then place, then keep it on top.
  const auto requests = app_.requests();
  // Stops here if the log is too short, because size() - 3 is unsigned and would wrap round.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[requests.size() - 3], "size pill 310x120");
  EXPECT_EQ(requests[requests.size() - 2], "move pill 445,820");
  EXPECT_EQ(requests.back(), "on-top pill true");
}

// The default corner is turned into an anchor before it is saved: (694 + 26, 798 + 22) = (720,
// 820). The Expanded pill then has its top at 820 - 40 = 780, just at the clamp's limit, so its
// place follows from the anchor alone.
TEST_F(PillWindow, WithoutAnchorTheDefaultPlaceIsComputedOnceAndSaved) {
  // 1440 x 900 points at scale 2 with a 70-point dock along the bottom.
  app_.set_monitors({monitor(screen(0, 0, 1440, 900, 70), 2)});
  app_.set_pointer(shell::LogicalPosition{0, 0});
  resize_pill(app_, PillForm::Idle);
  EXPECT_EQ(window_place(), (Point{694, 798}));
  EXPECT_EQ(saved_anchor(), (Point{720, 820}));

  // The saved anchor wins from now on, wherever the pointer goes.
  app_.set_monitors({monitor(screen(0, 0, 1440, 900, 70), 2), monitor(screen(1440, 0, 1920, 1080), 1)});
  app_.set_pointer(shell::LogicalPosition{2000, 100});
  resize_pill(app_, PillForm::Expanded);
  EXPECT_EQ(window_place(), (Point{720 - 115 - 40, 820 - 40 - 40}));
}

// Unclamped, the pill's top would be at 890 - 40 = 850; the limit lifts it to 780. Saving the
// lifted place would keep the pill up there after the dock has gone.
TEST_F(PillWindow, AnchorInsideTheDockIsClampedButKept) {
  app_.set_monitors({monitor(screen(0, 0, 1440, 900, 70), 1)});
  save_anchor(720, 890);
  resize_pill(app_, PillForm::Expanded);
  // Pill bottom 10 points above the dock's top edge at 830.
  EXPECT_EQ(window_place(), (Point{605 - 40, 780 - 40}));
  EXPECT_EQ(saved_anchor(), (Point{720, 890}));
}

TEST_F(PillWindow, NoMonitorSavesTheFixedPlace) {
  app_.set_monitors({}, std::nullopt);
  app_.set_pointer(std::nullopt);
  resize_pill(app_, PillForm::Idle);
  EXPECT_EQ(window_place(), (Point{400, 700}));
  EXPECT_EQ(saved_anchor(), (Point{426, 722}));
}

// ui.resize_pill only queues a pass, and the pass takes the form from the state callback when it
// runs. In the first case Idle was asked for last, but a new press has made the state PushToTalk
// by then, so the window must end up large.
TEST_F(PillWindow, TheDictationsPassesPlaceThePillForTheStateWhenTheyRun) {
  save_anchor(600, 900);
  const struct {
    const char* name;
    std::vector<AppState> asked;  // in the order the threads asked
    AppState when_run;
    Size size;
    Point place;
  } cases[] = {
      {"the return to idle asks after the next press", {AppState::PushToTalk, AppState::Idle}, AppState::PushToTalk,
       {310, 120}, {445, 820}},
      {"back to idle before the passes run", {AppState::PushToTalk, AppState::Processing}, AppState::Idle, {52, 22},
       {574, 878}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state = AppState::Idle;
    ShellDictationUi ui(app_, [&state] { return state; });
    const auto before = app_.requests().size();
    for (AppState asked : c.asked) ui.resize_pill(asked);
    // The asking threads never wait for the window.
    EXPECT_EQ(app_.requests().size(), before);
    state = c.when_run;
    app_.run_pending();
    EXPECT_EQ(window_size(), c.size);
    EXPECT_EQ(window_place(), c.place);
  }
}

// The missing window has to be noticed before a default place is worked out, or an anchor would be
// saved for a pill that was not shown.
TEST_F(PillWindow, NothingHappensWithoutAPillWindow) {
  ASSERT_TRUE(app_.close_window("pill").ok());
  const auto before = app_.requests().size();
  resize_pill(app_, PillForm::Expanded);
  EXPECT_EQ(app_.requests().size(), before);
  EXPECT_EQ(saved_anchor(), std::nullopt);
}

}  // namespace
}  // namespace tavrine::app

namespace tavrine::app {
namespace {

// Keeps the callback that the watcher subscribes with, so that a test can fire a notification
// itself. The watcher reads the monitors and state_ when notified; set both before calling
// notify().
class DockWatcher : public PillWindow {
 protected:
  void SetUp() override {
    PillWindow::SetUp();
    app_.set_monitors({monitor(screen(0, 0, 1440, 900, 70), 1)});
    setup_dock_watcher(app_, std::make_shared<ShellScreenInfo>(app_), [this] { return state_; },
                       [this](std::function<void()> cb) { notify_ = std::move(cb); });
    ASSERT_TRUE(notify_);
  }
  // Returns the pill requests made by one notification.
  std::vector<std::string> notify() {
    const auto before = app_.requests().size();
    notify_();
    auto all = app_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  AppState state_ = AppState::Idle;
  std::function<void()> notify_;
};

// An unchanged geometry must cause neither a request nor a log line, while the first notification
// has nothing to compare with and acts. The anchor's y of 890 is clamped afresh at each step: idle
// above the 70-point dock gives 830 - 22 - 10 = 798, Expanded above the 100-point dock 800 - 40 -
// 10 - 40 = 710, and with no dock idle returns to 890 - 22 = 868.
TEST_F(DockWatcher, ActsOnTheFirstNotificationAndOnEveryRealChangeOnly) {
  log::ScopedCapture cap;
  save_anchor(720, 890);
  const struct {
    const char* name;
    std::vector<Screen> screens;
    AppState state;
    std::vector<std::string> requests;
  } steps[] = {
      {"first notification, nothing changed", {screen(0, 0, 1440, 900, 70)}, AppState::Idle,
       {"size pill 52x22", "move pill 694,798", "on-top pill true"}},
      {"same geometry again", {screen(0, 0, 1440, 900, 70)}, AppState::Idle, {}},
      {"the dock grows while recording", {screen(0, 0, 1440, 900, 100)}, AppState::PushToTalk,
       {"size pill 310x120", "move pill 565,710", "on-top pill true"}},
      {"a second monitor comes", {screen(0, 0, 1440, 900, 100), screen(1440, 0, 800, 600)}, AppState::Processing,
       {"size pill 310x120", "move pill 565,710", "on-top pill true"}},
      {"the dock goes away", {screen(0, 0, 1440, 900), screen(1440, 0, 800, 600)}, AppState::Idle,
       {"size pill 52x22", "move pill 694,868", "on-top pill true"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<shell::Monitor> monitors;
    for (const auto& sc : s.screens) monitors.push_back(monitor(sc, 1));
    app_.set_monitors(monitors);
    state_ = s.state;
    // Without this the line of an earlier step would be found in the step that must stay silent.
    cap.clear();
    EXPECT_EQ(notify(), s.requests);
    EXPECT_EQ(cap.contains(Level::Info, "Screen parameters changed → repositioning pill (state="), !s.requests.empty());
  }
  // The clamp moved the pill, never the saved anchor.
  EXPECT_EQ(saved_anchor(), (Point{720, 890}));
}

TEST_F(DockWatcher, LogsTheStateByItsEventName) {
  log::ScopedCapture cap;
  state_ = AppState::HandsFree;
  notify();
  EXPECT_TRUE(cap.contains(Level::Info, "Screen parameters changed → repositioning pill (state=hands-free)"));
}

}  // namespace
}  // namespace tavrine::app
