/*
 * Runs release_key_capture_for_window over a table of window labels, with and without a running
 * key capture, and checks the returned flag, the warning and the waiting receiver against each
 * other.
 */
#include "app/key_capture_release.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace tavrine::app {
namespace {

namespace km = platform::key_monitor;

TEST(ReleaseKeyCapture, OnlyTheWindowsThatStartCaptureEndIt) {
  // Labels match by exact case: "Setup" releases nothing though "setup" does. A matching label
  // with no capture running answers false as well.
  const struct {
    const char* label;
    bool capturing;
    bool released;
  } cases[] = {
      {"setup", true, true},   {"dashboard", true, true}, {"pill", true, false}, {"login", true, false},
      {"Setup", true, false},  {"setup", false, false},   {"dashboard", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.capturing ? " capturing" : ""));
    km::MonitorHub hub;
    // Declared outside the if so the receiver outlives the release call and can show its channel
    // closed.
    std::optional<platform::Receiver<std::string>> capture;
    if (c.capturing) {
      auto started = km::start_key_capture(hub);
      ASSERT_TRUE(started.ok());
      capture.emplace(std::move(*started));
    }
    log::ScopedCapture cap;
    EXPECT_EQ(release_key_capture_for_window(c.label, hub), c.released);
    EXPECT_FALSE(km::is_capture_active(hub) && c.released);
    EXPECT_EQ(cap.contains(log::Level::Warn, "closed while key capture was active — capture force-released"), c.released);
    if (c.released) {
      // The page's waiting capture sees its channel closed.
      EXPECT_TRUE(capture->disconnected());
      // Close requested, then destroyed: the second call finds nothing to do.
      EXPECT_FALSE(release_key_capture_for_window(c.label, hub));
    }
  }
}

}  // namespace
}  // namespace tavrine::app
