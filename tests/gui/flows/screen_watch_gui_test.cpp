// The screen watcher against a real X server: a panel changing the work area (a root window
// property) and a resized screen (RandR) each reach the callback once, on the main thread.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef None
#undef Status
#undef Bool

#include <chrono>
#include <functional>
#include <thread>

#include "shell/screen_watch.h"

namespace tavrine::shell {
namespace {

using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5000ms) {
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Lets everything already queued run, for a while, and reports nothing.
void settle(std::chrono::milliseconds d = 300ms) {
  pump_until([] { return false; }, d);
}

// What a panel does when it reserves space: a new _NET_WORKAREA on the root window, from a
// connection of its own.
void publish_workarea(long x, long y, long w, long h) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom atom = XInternAtom(d, "_NET_WORKAREA", False);
  const long value[4] = {x, y, w, h};
  XChangeProperty(d, DefaultRootWindow(d), atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value), 4);
  XCloseDisplay(d);
}

class ScreenWatch : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    watch_screen_changes([] {
      ++calls;
      on_main = std::this_thread::get_id() == main_thread;
    });
    settle();
  }
  void SetUp() override {
    settle();
    calls = 0;
  }

  static inline int calls = 0;
  static inline bool on_main = false;
  static inline std::thread::id main_thread = std::this_thread::get_id();
};

TEST_F(ScreenWatch, APanelChangingTheWorkAreaIsReportedOnceOnTheMainThread) {
  publish_workarea(0, 0, 1280, 770);
  publish_workarea(0, 0, 1280, 760);  // arriving together: one report
  ASSERT_TRUE(pump_until([] { return calls > 0; }));
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(on_main);

  publish_workarea(0, 0, 1280, 800);
  ASSERT_TRUE(pump_until([] { return calls > 1; }));
}

TEST_F(ScreenWatch, OtherRootPropertiesAreNotReported) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom atom = XInternAtom(d, "_TAVRINE_TEST_NOISE", False);
  const long value = 1;
  XChangeProperty(d, DefaultRootWindow(d), atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XCloseDisplay(d);
  settle();
  EXPECT_EQ(calls, 0);
}

TEST_F(ScreenWatch, AResizedScreenIsReported) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) {
    XCloseDisplay(d);
    GTEST_SKIP() << "the X server has no RandR";
  }
  // Xvfb offers only its start-up mode: add a smaller one, switch the monitor to it and
  // shrink the screen, as a user changing the resolution would.
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  ASSERT_NE(res, nullptr);
  char name[] = "1024x768-test";
  XRRModeInfo mode{};
  mode.width = 1024;
  mode.height = 768;
  mode.dotClock = 65'000'000;
  mode.hTotal = 1344;
  mode.vTotal = 806;
  mode.name = name;
  mode.nameLength = sizeof name - 1;
  const RRMode id = XRRCreateMode(d, root, &mode);
  XRRAddOutputMode(d, res->outputs[0], id);
  XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[0]);
  ASSERT_EQ(XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, id, crtc->rotation, crtc->outputs,
                             crtc->noutput),
            0);
  XRRSetScreenSize(d, root, 1024, 768, 271, 203);
  XSync(d, False);
  XRRFreeCrtcInfo(crtc);
  XRRFreeScreenResources(res);
  XCloseDisplay(d);
  ASSERT_TRUE(pump_until([] { return calls > 0; }));
  GdkMonitor* m = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle geo{};
  gdk_monitor_get_geometry(m, &geo);
  EXPECT_EQ(geo.width, 1024);
}

}  // namespace
}  // namespace tavrine::shell

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
