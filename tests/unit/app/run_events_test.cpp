/*
 * Checks what the app does on run-loop events and when the user has to sign in again, using a fake
 * app handle. Windows are created by work queued for the main thread, so they appear only after
 * run_pending(); the repeated notices wait in a manual spawner until run_all().
 */
#include <gtest/gtest.h>

#include "app/run.h"
#include "app/sign_in.h"
#include "base/log.h"
#include "platform/key_monitor.h"
#include "shell/fake/fake_app_handle.h"
#include "support/manual_spawner.h"

namespace tavrine::app {
namespace {

using shell::RunEvent;
namespace km = platform::key_monitor;

RunEvent event(RunEvent::Kind kind, std::string label = {}) {
  RunEvent e;
  e.kind = kind;
  e.label = std::move(label);
  return e;
}

TEST(HandleRunEvent, KeepsTheProcessAliveAndTidiesUp) {
  shell::FakeAppHandle app;
  RunEvent exit = event(RunEvent::Kind::ExitRequested);
  handle_run_event(app, exit);
  EXPECT_TRUE(exit.prevent_exit);

  RunEvent reopen = event(RunEvent::Kind::Reopen);
  handle_run_event(app, reopen);
  app.run_pending();
  EXPECT_TRUE(app.window("dashboard").has_value());

  // A dashboard closed during key capture ends it, once for its two window events.
  auto capture = km::start_key_capture();
  ASSERT_TRUE(capture.ok());
  log::ScopedCapture cap;
  // Closing a window brings both events. The first releases the capture and the second must find
  // nothing left to release, so just one warning is logged.
  for (auto kind : {RunEvent::Kind::WindowCloseRequested, RunEvent::Kind::WindowDestroyed}) {
    RunEvent closed = event(kind, "dashboard");
    handle_run_event(app, closed);
    EXPECT_FALSE(closed.prevent_exit);
  }
  EXPECT_FALSE(km::is_capture_active());
  int warnings = 0;
  for (const auto& r : cap.records()) warnings += r.message.find("capture force-released") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

class RecordingSleeper : public Sleeper {
 public:
  // Returns at once and notes the length in milliseconds, so the test can check the waits without
  // spending them.
  void sleep_for(std::chrono::steady_clock::duration d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  std::vector<long long> sleeps;
};

TEST(SurfaceLogin, TellsThePagesAndShowsTheDashboard) {
  shell::FakeAppHandle app;
  test::ManualSpawner spawner;
  RecordingSleeper sleeper;
  surface_login(app, spawner, sleeper);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "session-expired");
  EXPECT_TRUE(app.emitted()[0].payload.is_null());
  EXPECT_FALSE(app.window("dashboard").has_value());  // shown from the main thread
  app.run_pending();
  EXPECT_TRUE(app.window("dashboard").has_value());

  // The dashboard was created for it: four more while its page loads, on an unnamed thread.
  EXPECT_EQ(spawner.names(), std::vector<std::string>{""});
  spawner.run_all();
  // The waits follow one another, which puts the repeats at 250, 600, 1000 and 1600 ms after the
  // thread starts. With the immediate notice that makes five.
  EXPECT_EQ(sleeper.sleeps, (std::vector<long long>{250, 350, 400, 600}));
  ASSERT_EQ(app.emitted().size(), 5u);
  for (const auto& e : app.emitted()) EXPECT_EQ(e.event, "session-expired");

  // With the dashboard open, one notice and no repeats.
  surface_login(app, spawner, sleeper);
  EXPECT_EQ(app.emitted().size(), 6u);
  EXPECT_EQ(spawner.count(), 0u);
}

}  // namespace
}  // namespace tavrine::app
