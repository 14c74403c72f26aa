// The pill under a real window manager: clicking or dragging it must leave the keyboard focus
// with the application the user was typing in, so that the next dictation pastes there.
// Without a window manager nothing moves the focus on a click, so only openbox shows this.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>

#include "desktop_harness.h"
#include "fake_service.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "x_focus.h"

namespace tavrine::e2e {
namespace {

const std::string kTranscript = "Focus stayed put";
const std::string kToken = "test-token";

using test::wait_until;

class PillFocus : public DesktopSuite {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, home_env(home_.path()),
                                  home_ / "openbox.log");
    ASSERT_TRUE(wait_until([] { return window_manager_running(); }, 10s)) << wm_->output();

    fake::Options options;
    options.transcript = kTranscript;
    options.token = kToken;
    service_ = std::make_unique<fake::FakeService>(options);
    test::write_all(home_ / "config/tavrine/.session_token", kToken);
    test::write_all(home_ / "config/tavrine/config.toml",
                    fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\n"
                                "onboarding_completed = true\nactivation_key = \"right-control\"\n",
                                service_->base_url()));
    audio_->mic().hush();
    app_ = std::make_unique<Child>(std::vector<std::string>{TAVRINE_BINARY}, home_env(home_.path()),
                                   home_ / "app.log");
    ASSERT_TRUE(app_->wait_for("tavrine started.", 30s)) << app_->output();
    ASSERT_TRUE(close_dashboard(20s)) << app_->output();
    ASSERT_TRUE(wait_until([&] { return (pill_ = find_client("tavrine")).has_value(); }, 10s));

    target_ = std::make_unique<Child>(std::vector<std::string>{PASTE_TARGET}, std::map<std::string, std::string>{},
                                      home_ / "target.log");
    ASSERT_TRUE(target_->wait_for("READY", 10s)) << target_->output();
    // The window manager gives the new window the focus; that window is the target.
    ASSERT_TRUE(wait_until([&] {
      target_id_ = active_window();
      return target_id_ != 0 && target_id_ != pill_->id && input_focus_in(target_id_);
    }, 5s));
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- program output ---\n%s\n", app_ ? app_->output().c_str() : "");
    pointer_button(false);
    target_.reset();
    app_.reset();
    service_.reset();
    wm_.reset();
    audio_->mic().hush();
  }

  bool focus_with_target() const { return active_window() == target_id_ && input_focus_in(target_id_); }

  std::unique_ptr<Child> wm_;
  std::unique_ptr<fake::FakeService> service_;
  std::unique_ptr<Child> app_;
  std::unique_ptr<Child> target_;
  std::optional<ClientWindow> pill_;
  unsigned long target_id_ = 0;
};

TEST_F(PillFocus, AClickAndADragOnThePillLeaveTheFocusWhereItWas) {
  const int cx = pill_->x + pill_->width / 2, cy = pill_->y + pill_->height / 2;
  pointer_to(cx, cy);
  std::this_thread::sleep_for(300ms);
  pointer_button(true);
  std::this_thread::sleep_for(100ms);
  pointer_button(false);
  // A focus change would come within the window manager's round trip; give it ample time.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(focus_with_target()) << "active window " << active_window();

  pointer_button(true);
  for (int step = 1; step <= 10; ++step) {
    std::this_thread::sleep_for(40ms);
    pointer_to(cx - 12 * step, cy - 6 * step);
  }
  std::this_thread::sleep_for(100ms);
  pointer_button(false);
  std::this_thread::sleep_for(500ms);
  const auto moved = find_client("tavrine");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->x, pill_->x) << "the drag did not move the pill";
  EXPECT_TRUE(focus_with_target()) << "active window " << active_window();

  // Away from the pill, so that no hover resize runs during the dictation.
  pointer_to(5, 5);
  audio_->mic().say(audio_->speech());
  const auto pressed = std::chrono::steady_clock::now();
  press(kRightControl);
  ASSERT_TRUE(app_->wait_for("Recording started (PushToTalk)", 5s));
  std::this_thread::sleep_until(pressed + 1500ms);
  release(kRightControl);
  ASSERT_TRUE(target_->wait_for("TEXT:" + kTranscript, 15s)) << target_->output();
}

}  // namespace
}  // namespace tavrine::e2e
