// Without an X display and without a sound server: every service answers with its error
// text or its "cannot tell" value, and nothing crashes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "platform/audio_control.h"
#include "platform/injector.h"
#include "platform/key_monitor.h"
#include "platform/linux/pulse_audio_backend.h"
#include "platform/permissions.h"

namespace tavrine::platform {
namespace {

// SetUp() runs before each test here, and a fatal failure in it makes gtest skip the test body.
// Only the display is checked; the absence of a sound server is left to whoever runs the suite.
class NoDesktop : public testing::Test {
 protected:
  void SetUp() override {
    // An empty DISPLAY fails too, since getenv returns null only for an unset variable.
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr) << "run this suite without a display";
  }
};

TEST_F(NoDesktop, KeyMonitorFailsAtOnceWithTheAccessibilityText) {
  log::ScopedCapture cap;
  auto start = std::chrono::steady_clock::now();
  auto rx = key_monitor::start_key_monitor("fn");
  ASSERT_FALSE(rx.ok());
  EXPECT_EQ(rx.error(), "Accessibility permission not granted");
  // The limit covers the whole start call, so the error has to come back from it promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(cap.contains(log::Level::Error, "Key monitor failed: Accessibility permission not granted"));
}

TEST_F(NoDesktop, PasteFailsWithTheClipboardText) {
  auto r = injector::inject_text("hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Clipboard error: The selected clipboard is not supported with the current system configuration.");
}

TEST_F(NoDesktop, MuteCannotTellAndRestoreStillUnmutesNothing) {
  audio_control::PulseAudioBackend backend;
  EXPECT_EQ(backend.get_muted(), std::nullopt);
  // Capture begins after the direct get_muted() call, so the warning expected below has to come
  // from the controller's use of the backend.
  log::ScopedCapture cap;
  audio_control::AudioController controller;
  controller.mute(backend);
  EXPECT_EQ(controller.saved(), false);  // unknown counts as not muted
  controller.restore(backend);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "PulseAudio connection error: "));
}

TEST_F(NoDesktop, PermissionsSayNotGranted) {
  EXPECT_FALSE(permissions::check_accessibility());
  auto mic = permissions::check_microphone_detail();
  EXPECT_EQ(mic.kind, permissions::MicrophoneDetail::Kind::ConfigError);
  // rfind with position 0 can match only at the start, making this a prefix test that leaves the
  // reason in the parentheses free.
  EXPECT_EQ(mic.text.rfind("PulseAudio unavailable (", 0), 0u) << mic.text;
}

}  // namespace
}  // namespace tavrine::platform
