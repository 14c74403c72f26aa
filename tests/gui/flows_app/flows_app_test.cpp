// The first window and the normal flow of the real program, as a user meets them: which
// window opens at start, the tray item a panel sees, where the pill goes, that closing the
// windows does not end the program, that launching it again brings the dashboard back, and
// the fallback shortcut when the activation key cannot be monitored.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop_harness.h"
#include "fake_service.h"
#include "fixtures.h"
#include "base/numbers.h"
#include "pulse_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tray_host.h"
#include "x_focus.h"
#include "x_windows.h"

namespace tavrine::e2e {
namespace {

const std::string kToken = "test-token";
const std::string kTitle = "tavrine";
constexpr int kLeftAlt = 64;
constexpr int kSpace = 65;
// Idle pill and dashboard, in points (the test display has a scale of 1).
constexpr int kPillWidth = 52, kPillHeight = 22;
constexpr int kDashboardWidth = 820, kDashboardHeight = 636;

using test::wait_until;

bool is_dashboard(const TopWindow& w) { return w.width == kDashboardWidth && w.height == kDashboardHeight; }

std::optional<TopWindow> shown_dashboard() {
  for (const auto& w : shown_windows(kTitle))
    if (is_dashboard(w)) return w;
  return std::nullopt;
}

// The pill is the program's one shown window that is not the dashboard; its size may still
// be settling, so it is told apart by that alone.
std::optional<TopWindow> shown_pill() {
  std::optional<TopWindow> pill;
  for (const auto& w : shown_windows(kTitle)) {
    if (is_dashboard(w)) continue;
    if (pill) return std::nullopt;
    pill = w;
  }
  return pill;
}

std::string describe(const std::vector<TopWindow>& windows) {
  std::string out;
  for (const auto& w : windows)
    out += fmt::format("[{} {}x{}+{}+{} {} pid={}] ", w.title, w.width, w.height, w.x, w.y,
                       w.viewable ? "shown" : "hidden", w.pid);
  return out;
}

// The number written after `key` in a settings file; NaN without one.
double number_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return numbers::read_double(std::string_view(text).substr(at + key.size())).value_or(std::nan(""));
}

// Presses and releases keys through XTEST, in order ("+64" presses X keycode 64).
void xtest_keys(const std::vector<std::string>& events) {
  std::string command = XTEST_KEYS;
  for (const auto& e : events) command += " " + e;
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "xtest_keys failed: " << command;
}

struct Anchor {
  double x, y;
};

class FlowsApp : public DesktopSuite {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    service_ = std::make_unique<fake::FakeService>(fake::Options{});
    // The tray host is up before the program, as a desktop's panel is.
    tray_ = std::make_unique<FakeTrayHost>();
    ASSERT_TRUE(tray_->ready()) << "the stand-in tray host could not own the watcher name";
    audio_->mic().hush();
  }

  void TearDown() override {
    if (HasFailure() && app_) {
      std::fprintf(stderr, "--- windows ---\n%s\n--- program output ---\n%s\n", describe(top_windows()).c_str(),
                   app_->output().c_str());
    }
    app_.reset();
    tray_.reset();
    service_.reset();
    audio_->mic().hush();
  }

  void write_config(bool onboarding_done, const std::string& activation_key, std::optional<Anchor> anchor = {}) {
    std::string text = fmt::format(
        "[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\nonboarding_completed = {}\n"
        "activation_key = \"{}\"\n",
        service_->base_url(), onboarding_done ? "true" : "false", activation_key);
    if (anchor) text += fmt::format("pill_position_x = {:.1f}\npill_position_y = {:.1f}\n", anchor->x, anchor->y);
    test::write_all(config_path(), text);
  }
  void store_token() { test::write_all(home_ / "config/tavrine/.session_token", kToken); }

  std::map<std::string, std::string> env() const {
    return home_env(home_.path());
  }

  void launch() {
    app_ = std::make_unique<Child>(std::vector<std::string>{TAVRINE_BINARY}, env(), home_ / "app.log");
  }

  // Starts the program with a token and onboarding done and waits for the pill, the dashboard
  // and the tray item.
  void launch_normal_flow() {
    launch();
    ASSERT_TRUE(app_->wait_for("tavrine started.", 30s)) << app_->output();
    ASSERT_TRUE(wait_until([] { return shown_pill() && shown_dashboard(); }, 20s)) << describe(top_windows());
    ASSERT_TRUE(tray_->wait_for_item(10s)) << "no tray item registered";
  }

  // A second start of the program with the same user; its exit status, or -1.
  int launch_again() const {
    std::string command = "env";
    for (const auto& [name, value] : env()) command += fmt::format(" {}='{}'", name, value);
    command += fmt::format(" timeout 30 '{}' >'{}' 2>&1", TAVRINE_BINARY, (home_ / "second.log").string());
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path config_path() const { return home_ / "config/tavrine/config.toml"; }

  std::unique_ptr<fake::FakeService> service_;
  std::unique_ptr<FakeTrayHost> tray_;
  std::unique_ptr<Child> app_;
};

TEST_F(FlowsApp, WithoutATokenOnlyTheLoginWindowOpens) {
  // Onboarding done or not, no session means the login window.
  write_config(/*onboarding_done=*/true, "right-control");
  launch();
  ASSERT_TRUE(app_->wait_for("Login window opened.", 30s)) << app_->output();
  ASSERT_TRUE(wait_until([] { return !shown_windows(kTitle).empty(); }, 20s)) << describe(top_windows());
  // Give anything else the program might wrongly start a moment to show itself.
  std::this_thread::sleep_for(1500ms);

  const auto windows = top_windows();
  const auto shown = shown_windows(kTitle);
  ASSERT_EQ(shown.size(), 1u) << describe(windows);
  EXPECT_EQ(shown[0].width, 380);
  EXPECT_EQ(shown[0].height, 480);
  EXPECT_EQ(shown[0].pid, app_->pid());
  // Centred on the screen.
  const auto screen = screen_size();
  EXPECT_EQ(shown[0].x, (screen.width - 380) / 2);
  EXPECT_EQ(shown[0].y, (screen.height - 480) / 2);

  EXPECT_FALSE(tray_->item()) << "the login start registered a tray item";
  const std::string log = app_->output();
  EXPECT_NE(log.find("Not authenticated, showing login window"), std::string::npos) << log;
  EXPECT_EQ(log.find("tavrine started."), std::string::npos) << log;
  EXPECT_EQ(log.find("Key monitor"), std::string::npos) << log;
  EXPECT_TRUE(app_->running());
}

struct PlacementCase {
  const char* name;
  std::optional<Anchor> saved;
};

// Without a saved anchor the idle pill is centred on the screen, 10 points above its bottom
// (or above a bottom panel), and that place is saved as the anchor: the middle of the pill's
// bottom edge. A saved anchor places the pill on it.
const PlacementCase kPlacements[] = {
    {"NoSavedAnchor", std::nullopt},
    {"SavedAnchor", Anchor{300, 400}},
};

class NormalFlowStart : public FlowsApp, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(NormalFlowStart, ShowsTheTrayItemThePillInPlaceAndTheDashboard) {
  {
    const PlacementCase& c = GetParam();
    store_token();
    write_config(/*onboarding_done=*/true, "right-control", c.saved);
    launch_normal_flow();
    if (HasFatalFailure()) return;

    const auto screen = screen_size();
    Anchor expected_anchor = c.saved.value_or(
        Anchor{screen.width / 2.0, static_cast<double>(screen.height - screen.bottom_inset - 10)});
    const auto pill = shown_pill();
    ASSERT_TRUE(pill) << describe(top_windows());
    EXPECT_EQ(pill->x, static_cast<int>(expected_anchor.x - kPillWidth / 2.0)) << describe(top_windows());
    EXPECT_EQ(pill->y, static_cast<int>(expected_anchor.y - kPillHeight)) << describe(top_windows());
    EXPECT_EQ(pill->pid, app_->pid());
    const std::string config = test::read_all(config_path());
    EXPECT_EQ(number_after(config, "pill_position_x = "), expected_anchor.x) << config;
    EXPECT_EQ(number_after(config, "pill_position_y = "), expected_anchor.y) << config;

    const auto dashboard = shown_dashboard();
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->pid, app_->pid());

    // The panel sees the item of this program and its menu.
    const auto item = tray_->item();
    ASSERT_TRUE(item);
    std::string error;
    const auto menu = tray_->menu(*item, error);
    ASSERT_EQ(menu.size(), 3u) << error;
    EXPECT_EQ(menu[0].label, "Dashboard…");
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[2].label, "Quit tavrine");
    EXPECT_NE(app_->output().find("Key monitor active. Press activation key to record."), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, NormalFlowStart, ::testing::ValuesIn(kPlacements),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each window loads a page of its own; the dashboard's is no copy of the pill's, so the
// pointer crossing the dashboard leaves the pill's size alone.
TEST_F(FlowsApp, EachWindowShowsItsOwnPageAndThePillKeepsItsSizeUnderTheDashboard) {
  store_token();
  write_config(/*onboarding_done=*/true, "right-control");
  launch_normal_flow();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_->wait_for("Window 'dashboard' shows /dashboard.html", 20s)) << app_->output();
  ASSERT_TRUE(app_->wait_for("Window 'pill' shows /index.html", 20s)) << app_->output();
  EXPECT_EQ(app_->find("in place of"), std::string::npos) << app_->output();

  const auto dashboard = shown_dashboard();
  ASSERT_TRUE(dashboard);
  // Give the dashboard page time to load fully, then sweep across it, away from the pill.
  std::this_thread::sleep_for(1s);
  const int y = dashboard->y + dashboard->height / 2;
  for (int x = dashboard->x + 5; x < dashboard->x + dashboard->width - 5; x += 20) {
    pointer_to(x, y);
    std::this_thread::sleep_for(15ms);
  }
  pointer_to(dashboard->x + dashboard->width / 2, dashboard->y + 10);
  std::this_thread::sleep_for(800ms);
  const auto pill = shown_pill();
  ASSERT_TRUE(pill) << describe(top_windows());
  EXPECT_EQ(pill->width, kPillWidth) << describe(top_windows());
  EXPECT_EQ(pill->height, kPillHeight) << describe(top_windows());
}

TEST_F(FlowsApp, ClosingEveryWindowKeepsItRunningAndASecondLaunchReopensTheDashboard) {
  store_token();
  write_config(/*onboarding_done=*/true, "right-control");
  launch_normal_flow();
  if (HasFatalFailure()) return;

  for (const auto& w : shown_windows(kTitle)) request_close(w.id);
  ASSERT_TRUE(wait_until([] { return shown_windows(kTitle).empty(); }, 10s)) << describe(top_windows());
  // The last window going is not the end of the program.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(app_->running()) << app_->output();

  // A second start hands over to the first and leaves; the first shows its dashboard again.
  EXPECT_EQ(launch_again(), 0) << test::read_all(home_ / "second.log");
  ASSERT_TRUE(wait_until([] { return shown_dashboard().has_value(); }, 15s)) << describe(top_windows());
  EXPECT_EQ(shown_dashboard()->pid, app_->pid());
  EXPECT_TRUE(app_->running());

  // So does the tray menu's first entry, once the dashboard is closed again.
  request_close(shown_dashboard()->id);
  ASSERT_TRUE(wait_until([] { return !shown_dashboard(); }, 10s));
  const auto item = tray_->item();
  ASSERT_TRUE(item);
  std::string error;
  const auto menu = tray_->menu(*item, error);
  ASSERT_FALSE(menu.empty()) << error;
  ASSERT_TRUE(tray_->click(*item, menu[0].id, error)) << error;
  ASSERT_TRUE(wait_until([] { return shown_dashboard().has_value(); }, 15s)) << describe(top_windows());
  EXPECT_TRUE(app_->running());
}

// The time of day, in seconds, of the first log line that holds `text` ("…T10:41:44.632Z …").
std::optional<double> log_seconds(const std::string& log, std::string_view text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(log.c_str() + line, "%*4d-%*2d-%*2dT%2d:%2d:%lfZ", &h, &m, &sec) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec;
}

TEST_F(FlowsApp, TheFallbackShortcutRecordsWhenTheActivationKeyCannotBeMonitored) {
  // A mistyped key in the settings file: the monitor has no key to watch.
  store_token();
  write_config(/*onboarding_done=*/true, "rigth-control");
  launch_normal_flow();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(app_->wait_for("Key monitor failed: Invalid activation key 'rigth-control': no valid keys found. "
                             "Using fallback shortcut.",
                             10s))
      << app_->output();
  // The shortcut is taken right after that line, with nothing logged when it succeeds.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app_->find("Failed to register the fallback shortcut"), std::string::npos) << app_->output();

  audio_->mic().say(audio_->speech());
  const auto pressed = std::chrono::steady_clock::now();
  xtest_keys({"+" + std::to_string(kLeftAlt), "+" + std::to_string(kSpace), "-" + std::to_string(kSpace),
              "-" + std::to_string(kLeftAlt)});
  ASSERT_TRUE(app_->wait_for("Recording started", 5s)) << app_->output();
  // Releasing the keys does not stop it; the next press does.
  std::this_thread::sleep_until(pressed + 1500ms);
  EXPECT_EQ(app_->find("Stopped: path="), std::string::npos);
  xtest_keys({"+" + std::to_string(kLeftAlt), "+" + std::to_string(kSpace), "-" + std::to_string(kSpace),
              "-" + std::to_string(kLeftAlt)});
  ASSERT_TRUE(app_->wait_for("Stopped: path=Some(", 5s)) << app_->output();
  ASSERT_TRUE(wait_until([&] { return !service_->requests("POST", "/transcribe").empty(); }, 15s)) << app_->output();
  const auto sent = service_->requests("POST", "/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].part("file"), nullptr);
  const auto seconds = ogg_opus_seconds(sent[0].part("file")->content);
  ASSERT_TRUE(seconds);
  // The recording ran from the first press to the second, 1.5 s apart, by the program's own
  // clock. The stand-in microphone drops what the sound server does not take in time, as a
  // real one does, so on a busy machine the file can hold less sound than that.
  const std::string log = app_->output();
  const auto started_at = log_seconds(log, "Recording started (");
  const auto stopped_at = log_seconds(log, "Recording stopped");
  ASSERT_TRUE(started_at && stopped_at) << log;
  EXPECT_NEAR(*stopped_at - *started_at, 1.5, 0.4) << log;
  EXPECT_GT(*seconds, 0.5);
  EXPECT_LE(*seconds, *stopped_at - *started_at + 0.1);
  // One recording: started by the first press, stopped by the second.
  const std::string started = "[tavrine_lib] Recording started (";
  EXPECT_EQ(log.find(started), log.rfind(started)) << log;
}

}  // namespace
}  // namespace tavrine::e2e
