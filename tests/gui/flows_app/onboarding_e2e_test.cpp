// A new user's first run with the real program: signed in, onboarding not done. The wizard
// opens; its microphone step waits while the sound server has no microphone and turns green
// once one is plugged in; the step reached survives a restart; and a press of the activation
// key through XTEST passes the trial and finishes the setup into the normal flow.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "desktop_harness.h"
#include "pulse_server.h"
#include "tray_host.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// X11 last: it defines Status, None and friends as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tavrine::e2e {
namespace {

using test::wait_until;

constexpr int kWizardWidth = 480, kWizardHeight = 560;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kGreen{0x22, 0xC5, 0x5E};   // done dots, the granted check
constexpr Rgb kAccent{0x5E, 0x6A, 0xD2};  // the enabled Next button

int channel(unsigned long pixel, unsigned long mask) {
  int shift = 0;
  while (mask != 0 && !((mask >> shift) & 1)) ++shift;
  const unsigned long max = mask >> shift;
  return max == 0 ? 0 : static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

// What the wizard window shows, as the X server has it.
struct WizardShot {
  bool found = false;
  int x = 0, y = 0;
  int green = 0;  // pixels of the done/granted green
  int accent_any = 0;  // pixels of the accent anywhere: the page is drawn
  // The box of the enabled Next button's colour, when there is one.
  int accent = 0, ax0 = 1 << 30, ay0 = 1 << 30, ax1 = -1, ay1 = -1;
};

WizardShot shoot_wizard() {
  WizardShot shot;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return shot;
  Window root, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && a.width == kWizardWidth &&
          a.height == kWizardHeight) {
        found = kids[i];
        shot.x = a.x;
        shot.y = a.y;
      }
    }
  }
  if (kids) XFree(kids);
  if (found) {
    XWindowAttributes a;
    XGetWindowAttributes(dpy, found, &a);
    if (XImage* image = XGetImage(dpy, found, 0, 0, kWizardWidth, kWizardHeight, AllPlanes, ZPixmap)) {
      shot.found = true;
      auto near = [&](unsigned long p, Rgb c) {
        return std::abs(channel(p, a.visual->red_mask) - c.r) <= 12 &&
               std::abs(channel(p, a.visual->green_mask) - c.g) <= 12 &&
               std::abs(channel(p, a.visual->blue_mask) - c.b) <= 12;
      };
      for (int y = 0; y < kWizardHeight; ++y) {
        int run = 0;
        for (int x = 0; x < kWizardWidth; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          if (near(p, kGreen)) ++shot.green;
          if (near(p, kAccent)) ++shot.accent_any;
          // Only the Next button is filled with the accent: text, dots and the spinner's head
          // in that colour never make a run this long.
          run = near(p, kAccent) ? run + 1 : 0;
          if (run >= 40) {
            ++shot.accent;
            shot.ax0 = std::min(shot.ax0, x - run + 1);
            shot.ay0 = std::min(shot.ay0, y);
            shot.ax1 = std::max(shot.ax1, x);
            shot.ay1 = std::max(shot.ay1, y);
          }
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(dpy);
  return shot;
}

void click(int x, int y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XSync(dpy, False);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XSync(dpy, False);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OnboardingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the null sink at first: a speaker's monitor is no microphone.
    pulse_ = std::make_unique<audio::test::PulseServer>();
    ASSERT_TRUE(pulse_->running()) << pulse_->error();
  }
  static void TearDownTestSuite() { pulse_.reset(); }

  void SetUp() override {
    make_home_dirs(home_.path());
    const auto token = home_ / "config/tavrine/.session_token";
    test::write_all(token, "test-token");
    std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void TearDown() override {
    if (HasFailure() && app_) std::fprintf(stderr, "--- program output ---\n%s\n", app_->output().c_str());
    app_.reset();
    tray_.reset();
  }

  void write_config(int step) {
    test::write_all(config_path(), fmt::format("[api]\nserver_url = \"http://127.0.0.1:9\"\n\n[behavior]\n"
                                               "language = \"en\"\nonboarding_completed = false\n"
                                               "onboarding_step = {}\nactivation_key = \"right-control\"\n",
                                               step));
  }
  void start_app(const std::string& log) {
    app_ = std::make_unique<Child>(std::vector<std::string>{TAVRINE_BINARY}, home_env(home_.path()), home_ / log);
    ASSERT_TRUE(app_->wait_for("Onboarding setup wizard opened.", 30s)) << app_->output();
    ASSERT_TRUE(wait_until([] { return shoot_wizard().found; }, 20s)) << "no wizard window";
  }
  std::filesystem::path config_path() const { return home_ / "config/tavrine/config.toml"; }

  static inline std::unique_ptr<audio::test::PulseServer> pulse_;
  test::TempDir home_;
  std::unique_ptr<FakeTrayHost> tray_;
  std::unique_ptr<Child> app_;
};

TEST_F(OnboardingE2E, MicrophoneStepTurnsGreenWhenAMicrophoneArrivesAndTheStepReachedSurvivesARestart) {
  write_config(0);
  start_app("first.log");
  ASSERT_TRUE(app_->wait_for("Onboarding mic check: no_device", 20s)) << app_->output();
  // The page has drawn its first step: nothing is green yet, since nothing is done.
  std::this_thread::sleep_for(1500ms);
  const WizardShot before = shoot_wizard();
  EXPECT_GT(before.accent_any, 30) << "the page is not drawn";
  EXPECT_EQ(before.green, 0);

  auto mic = pulse_->add_pipe_source("wizard_mic", "Wizard_Microphone", 16000, 1);
  ASSERT_GE(mic.fifo, 0);
  const auto plugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([] { return shoot_wizard().green > 50; }, 5s)) << app_->output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - plugged);
  std::fprintf(stderr, "microphone plugged in -> green check on screen: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 2500ms) << "the page polls every second";
  EXPECT_TRUE(app_->wait_for("Onboarding mic check: ok", 1s));

  // Next, with the pointer, as the user does: the wizard moves to the Fn step and stores it.
  WizardShot shot;
  ASSERT_TRUE(wait_until([&] { return (shot = shoot_wizard()).accent > 100; }, 5s)) << "no enabled Next button";
  click(shot.x + (shot.ax0 + shot.ax1) / 2, shot.y + (shot.ay0 + shot.ay1) / 2);
  ASSERT_TRUE(wait_until([&] { return read_text(config_path()).find("onboarding_step = 4") != std::string::npos; }, 5s))
      << read_text(config_path());

  // Quit there; the microphone goes away; a new start resumes on the Fn step, whose first
  // progress dot (the microphone step) is green: the microphone step itself never is green
  // without a microphone.
  app_.reset();
  pulse_->unload(mic);
  start_app("second.log");
  ASSERT_TRUE(app_->wait_for("Onboarding mic check: no_device", 20s)) << app_->output();
  EXPECT_TRUE(wait_until([] { return shoot_wizard().green > 20; }, 5s)) << "not resumed on step 4";
  EXPECT_NE(read_text(config_path()).find("onboarding_step = 4"), std::string::npos);
}

TEST_F(OnboardingE2E, AStoredStepOutsideThisRunsFlowOpensTheFirstStepStillNeeded) {
  // Keyboard access is there on this display, so step 3 is not in the flow: the wizard opens
  // on the microphone step, with no step done (nothing green).
  write_config(3);
  start_app("outside.log");
  ASSERT_TRUE(app_->wait_for("Onboarding mic check: no_device", 20s)) << app_->output();
  std::this_thread::sleep_for(1500ms);
  const WizardShot shot = shoot_wizard();
  EXPECT_GT(shot.accent_any, 30) << "the page is not drawn";
  EXPECT_EQ(shot.green, 0);
}

TEST_F(OnboardingE2E, PressingTheActivationKeyPassesTheTrialAndFinishesTheSetup) {
  // The tray host is up before the program, as a desktop's panel is.
  tray_ = std::make_unique<FakeTrayHost>();
  ASSERT_TRUE(tray_->ready()) << "the stand-in tray host could not own the watcher name";
  auto mic = pulse_->add_pipe_source("trial_mic", "Trial_Microphone", 16000, 1);
  ASSERT_GE(mic.fifo, 0);
  write_config(6);
  start_app("trial.log");
  ASSERT_TRUE(app_->wait_for("Key trial monitor started for onboarding (key=right-control, uses_altgr=false)", 20s))
      << app_->output();
  ASSERT_TRUE(app_->wait_for("Auto-finish armed: the next passed trial press ends setup", 10s));

  press(kRightControl);
  ASSERT_TRUE(app_->wait_for("Key trial: activation key down", 5s)) << app_->output();
  release(kRightControl);
  ASSERT_TRUE(app_->wait_for("Trial passed while armed: finishing setup", 5s)) << app_->output();
  ASSERT_TRUE(app_->wait_for("tavrine started.", 20s)) << app_->output();

  const std::string config = read_text(config_path());
  EXPECT_NE(config.find("onboarding_completed = true"), std::string::npos) << config;
  const auto autostart = home_ / "config/autostart/tavrine.desktop";
  EXPECT_TRUE(std::filesystem::exists(autostart));
  EXPECT_NE(read_text(autostart).find("Exec="), std::string::npos);
  EXPECT_TRUE(wait_until([] { return !shoot_wizard().found; }, 5s)) << "the wizard stayed open";
  EXPECT_TRUE(wait_until([] {
    for (const auto& size : tavrine_window_sizes()) {
      if (size == "820x636") return true;
    }
    return false;
  }, 10s)) << "no dashboard";
  EXPECT_TRUE(app_->wait_for("Key monitor active. Press activation key to record.", 5s));
  const auto item = tray_->wait_for_item(10s);
  ASSERT_TRUE(item) << "no tray item registered";
  std::string error;
  const auto menu = tray_->menu(*item, error);
  EXPECT_EQ(menu.size(), 3u) << error;
  // Once only: the trial keeps listening, but a second release finishes nothing.
  tap(kRightControl);
  std::this_thread::sleep_for(500ms);
  const std::string out = app_->output();
  EXPECT_EQ(out.find("Trial passed while armed", out.find("Trial passed while armed") + 1), std::string::npos);
  EXPECT_EQ(out.find("Failed to start normal flow"), std::string::npos);
  pulse_->unload(mic);
}

}  // namespace
}  // namespace tavrine::e2e
