// The real pill and login pages, as the program embeds them, in the shell under Xvfb with a
// compositor. A small stand-in for the native side answers the pages' commands and raises
// their events; the pointer comes from XTest. Every look is also written as a PNG into
// screenshots/ of the build folder, for a person to look at.
#include <iostream>
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <signal.h>
#include <sys/types.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Status
#undef Bool

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "shell/embedded.h"
#include "shell/linux/gtk_app.h"
#include "support/gui/shell_suite.h"
#include "support/gui/pump.h"
#include "support/temp_dir.h"

namespace tavrine::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::pump_until;

// The idle window is exactly as large as the capsule. The active one leaves 40 pixels on each side
// of the 230 × 40 capsule for its glow: (310 - 230) / 2 and (120 - 40) / 2.
constexpr LogicalSize kIdleSize{52, 22};
constexpr LogicalSize kActiveSize{310, 120};

// Shared by the tests and the command handlers and kept for the whole run. What one test changes
// here, such as the anchor after a drag, is what the next one starts with.
struct Harness {
  PackagedContext context;
  std::unique_ptr<GtkAppHandle> app;
  std::string language = "en";
  std::vector<std::string> commands;  // every command the pages sent, in order
  // Where the pill's centre stays while the window changes size.
  double anchor_x = 640, anchor_y = 560;
};

// `main` sets this before the shell starts; `H()` must not be called earlier.
Harness* g_harness = nullptr;
Harness& H() { return *g_harness; }

// Runs `body` as the body of an async function in the page, so it may `await` and has to `return`
// its result. The main loop is pumped until the answer comes. A timeout or an error records a test
// failure and yields a null json, which compares unequal to the expected values.
json page(std::string_view label, const std::string& body) {
  std::optional<Result<std::string>> out;
  H().app->evaluate_for_test(label, body, [&](Result<std::string> r) { out.emplace(std::move(r)); });
  if (!pump_until([&] { return out.has_value(); })) {
    ADD_FAILURE() << "no answer from the page";
    return json();
  }
  EXPECT_TRUE(out->ok()) << (out->ok() ? "" : out->error());
  return out->ok() ? json::parse(**out) : json();
}

// Counts over the whole run, not per test, so a test that expects a new command takes the count
// beforehand and compares against it.
int count_of(const std::string& command) {
  return static_cast<int>(std::count(H().commands.begin(), H().commands.end(), command));
}

// ---------------------------------------------------------------- the native side's part

// Sizes the pill window around its anchor, as the native side does for each state.
void size_pill(LogicalSize size) {
  // At the starting anchor of 640, 560 the idle window goes to 614, 549 and the active one to 485,
  // 500, so the centre stays put.
  ASSERT_TRUE(H().app->set_window_size("pill", size).ok());
  ASSERT_TRUE(H().app->set_window_position(
                         "pill", {std::round(H().anchor_x - size.width / 2), std::round(H().anchor_y - size.height / 2)})
                  .ok());
}

// Uses the same anchor arithmetic as `size_pill`; a change to one has to be made in the other, or
// no look will ever count as settled.
bool pill_window_is(LogicalSize size) {
  auto g = H().app->window_geometry("pill");
  return g.ok() && g->inner_size.width == size.width && g->inner_size.height == size.height &&
         g->outer_position.x == std::lround(H().anchor_x - size.width / 2) &&
         g->outer_position.y == std::lround(H().anchor_y - size.height / 2);
}

void emit_state(const std::string& state) {
  // The window grows before the page hears of the state, so the wider capsule has room from its
  // first frame. For idle the window is left as it is; the handler of `cmd_resize_pill_idle` or
  // the test's own `size_pill` shrinks it.
  if (state != "idle") size_pill(kActiveSize);
  H().app->emit("state-change", state);
}

// ---------------------------------------------------------------- pictures

std::filesystem::path screenshot_path(const std::string& folder, const std::string& name) {
  const auto dir = std::filesystem::path(TAVRINE_SCREENSHOT_DIR) / folder;
  std::filesystem::create_directories(dir);
  return dir / (name + ".png");
}

void write_png(const std::filesystem::path& path, int width, int height, const std::vector<std::uint8_t>& rgba) {
  // The pixbuf borrows the pixels without copying them, so `rgba` has to live until the unref
  // below. Rows are packed, four bytes a pixel.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                               nullptr, nullptr);
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(pixbuf);
}

// Pumps the main loop until the web view delivers its picture. On failure the result has no
// pixels, so check its size before reading any.
PageSnapshot snapshot(const std::string& label) {
  std::optional<Result<PageSnapshot>> out;
  H().app->snapshot_for_test(label, [&](Result<PageSnapshot> r) { out.emplace(std::move(r)); });
  if (!pump_until([&] { return out.has_value(); })) {
    ADD_FAILURE() << "no snapshot";
    return {};
  }
  EXPECT_TRUE(out->ok()) << (out->ok() ? "" : out->error());
  return out->ok() ? std::move(**out) : PageSnapshot{};
}

std::uint8_t alpha_at(const PageSnapshot& s, int x, int y) {
  // In a picture 52 wide the alpha of 26, 11 is at (11 * 52 + 26) * 4 + 3 = 2395. There is no
  // bounds check; callers assert the picture's size first.
  return s.rgba[(static_cast<std::size_t>(y) * s.width + x) * 4 + 3];
}

// Drives the pointer and reads the screen over an X connection separate from GTK's. The server
// treats the faked events as input from a real mouse, so they reach whichever window lies under
// the pointer.
class XTest {
 public:
  XTest() : dpy_(XOpenDisplay(nullptr)) {}
  ~XTest() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XTest(const XTest&) = delete;
  XTest& operator=(const XTest&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  void move(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, 0);
    // Xlib buffers requests and nothing here waits for a reply, so without the flush the motion
    // could stay in the client.
    XFlush(dpy_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(dpy_, 1, down, 0);
    XFlush(dpy_);
  }
  // What the screen shows (the compositor's picture), as opaque RGBA.
  std::vector<std::uint8_t> grab(int x, int y, int width, int height) {
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, width, height, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    // A failed grab gives a fully transparent picture of the requested size, so the PNG is still
    // written.
    if (!image) return rgba;
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        const unsigned long px = XGetPixel(image, col, row);
        std::uint8_t* out = &rgba[(static_cast<std::size_t>(row) * width + col) * 4];
        // The shifts suit a visual with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
        // The root window carries no useful alpha, so it is set to opaque.
        out[0] = static_cast<std::uint8_t>((px & image->red_mask) >> 16);
        out[1] = static_cast<std::uint8_t>((px & image->green_mask) >> 8);
        out[2] = static_cast<std::uint8_t>(px & image->blue_mask);
        out[3] = 255;
      }
    }
    XDestroyImage(image);
    return rgba;
  }
  bool compositor_running() {
    // A compositing manager announces itself by owning this selection for screen 0; no owner means
    // that none is running.
    const Atom selection = XInternAtom(dpy_, "_NET_WM_CM_S0", 0);
    return XGetSelectionOwner(dpy_, selection) != 0;
  }

 private:
  Display* dpy_;
};

// Lets every pending paint reach the screen: two display frames in the page, then the
// compositor's turn.
void let_paint_settle(const std::string& label) {
  page(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;");
  bool done = false;
  guint id = g_timeout_add(120, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &done);
  pump_until([&] { return done; });
  // The timer removes itself when it fires. If the pump gave up first, it is still pending and
  // holds a pointer to the local `done`, so it has to go before this returns.
  if (!done) g_source_remove(id);
}

// Writes the web view's own picture and what the screen shows around the pill's anchor.
PageSnapshot picture_pill(const std::string& name) {
  let_paint_settle("pill");
  PageSnapshot shot = snapshot("pill");
  if (!shot.rgba.empty()) write_png(screenshot_path("pill", name), shot.width, shot.height, shot.rgba);
  XTest x;
  const int w = static_cast<int>(kActiveSize.width), h = static_cast<int>(kActiveSize.height);
  // The screen picture always covers the active size around the anchor, 310 by 120, even when the
  // window is idle and small. It shows how the transparent parts are blended with what lies below,
  // which the web view's own picture cannot.
  write_png(screenshot_path("pill-screen", name), w, h,
            x.grab(static_cast<int>(std::lround(H().anchor_x - w / 2.0)),
                   static_cast<int>(std::lround(H().anchor_y - h / 2.0)), w, h));
  return shot;
}

// ---------------------------------------------------------------- the pill

// The page has reached a look once the capsule has its size, the window its size and the
// state's content has faded in.
bool pill_settled(const std::string& state, LogicalSize window, bool hovered = false) {
  // The geometry is checked first because it needs no round trip to the page. The page probe pumps
  // the main loop itself, so within `pump_until` the pumping is nested and handlers may run during
  // the check.
  if (!pill_window_is(window)) return false;
  // A hovered idle pill keeps the state "idle" but has the wide capsule, so the state alone does
  // not tell the expected width.
  const bool big = state != "idle" || hovered;
  const std::string shown = state == "idle"           ? ".idle-dot"
                            : state == "push-to-talk" ? ".pill-mic"
                            : state == "hands-free"   ? ".pill-inf"
                            : state == "processing"   ? ".proc-content"
                            : state == "copied"       ? ".clipboard-feedback"
                                                      : ".error-content";
  const std::string probe = "const p = document.getElementById('pill'); const s = getComputedStyle(p);"
                            " return p.dataset.state === '" + state + "' && s.width === '" +
                            (big ? "230px" : "52px") + "' && s.opacity === '1' && getComputedStyle("
                            "p.querySelector('" + shown + "')).opacity === '1';";
  return page("pill", probe) == true;
}

void wait_settled(const std::string& state, LogicalSize window, bool hovered = false) {
  // A failed assertion here returns from this helper only. The test is marked as failed but goes
  // on in the caller. The message shows the state and width that the page was stuck at.
  ASSERT_TRUE(pump_until([&] { return pill_settled(state, window, hovered); }))
      << state << ": " << page("pill", "return [pill.dataset.state, getComputedStyle(pill).width];").dump();
}

// A level pattern like speech: syllables of rising and falling loudness, then a pause.
class WaveformFeed {
 public:
  // Ticks come from the main loop, 20 a second, so they arrive only while a test pumps it. The
  // timer holds `this`, which is why the class cannot be copied and the destructor removes the
  // source.
  WaveformFeed() { source_ = g_timeout_add(50, &WaveformFeed::tick, this); }
  ~WaveformFeed() { g_source_remove(source_); }
  WaveformFeed(const WaveformFeed&) = delete;
  WaveformFeed& operator=(const WaveformFeed&) = delete;

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<WaveformFeed*>(data);
    const int n = self->n_++;
    // Of 24 ticks, 18 are loud and 6 are damped to a twentieth: 900 ms of speech, then 300 ms of
    // pause.
    const double syllable = std::abs(std::sin(n * 0.55)) * (n % 24 < 18 ? 1.0 : 0.05);
    json levels = json::array();
    // Levels stay between 0.01, when the syllable is 0, and 0.01 + 0.16 * 1 * (0.7 + 0.3) = 0.17.
    // The phase moves with `n`, so the shape changes from tick to tick.
    for (int i = 0; i < 128; ++i) levels.push_back(0.01 + 0.16 * syllable * (0.7 + 0.3 * std::sin(i * 0.3 + n)));
    H().app->emit("waveform-data", levels);
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  int n_ = 0;
};

// All tests of the suite share one pill window, created once, since the page's start is part of
// what is checked. Each test therefore has to leave the pill idle, which `TearDown` sees to.
class Pill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XTest x;
    x.move(5, 5);  // away from the pill, so it is not hovered
    WindowSpec s;
    s.label = "pill";
    s.title = "tavrine";
    s.size = kIdleSize;
    s.position = LogicalPosition{H().anchor_x - kIdleSize.width / 2, H().anchor_y - kIdleSize.height / 2};
    s.resizable = false;
    s.decorations = false;
    s.transparent = true;
    s.always_on_top = true;
    s.focused = false;
    s.skip_taskbar = true;
    ASSERT_TRUE(H().app->create_window(s).ok());
    // The window is shown by the handler of this command, not by `create_window`, so the wait also
    // proves that the page's script has started.
    ASSERT_TRUE(pump_until([] { return count_of("cmd_show_pill") == 1; })) << "the page asks to be shown";
    wait_settled("idle", kIdleSize);
  }
  void TearDown() override {
    // Back to a plain idle pill for the next test.
    if (page("pill", "return pill.dataset.state;") == "error") page("pill", "endError(); return 0;");
    // An error outlasts a change to idle, so it has to be ended first. Emitting idle does not
    // resize the window, hence the explicit size after it.
    emit_state("idle");
    size_pill(kIdleSize);
  }
};

TEST_F(Pill, IdleSnapshotIsTransparentAroundTheCapsuleAndOpaqueInside) {
  // The front of the list is the first command of the whole run, so this test depends on the pill
  // being the first window opened.
  EXPECT_EQ(H().commands.front(), "cmd_get_config");
  EXPECT_EQ(page("pill", "return document.documentElement.lang;"), H().language);
  wait_settled("idle", kIdleSize);
  const PageSnapshot shot = picture_pill("idle");
  ASSERT_EQ(shot.width, 52);
  ASSERT_EQ(shot.height, 22);
  struct Point {
    int x, y;
    bool inside;
  };
  // The capsule has round ends of radius 11: its corners are outside, its body inside.
  const Point points[] = {{0, 0, false},  {51, 0, false}, {0, 21, false}, {51, 21, false}, {1, 2, false},
                          {11, 11, true}, {26, 3, true},  {40, 11, true},  {26, 11, true},  {3, 11, true}};
  // Pixel 1, 2 has its centre 9.5 across and 8.5 up from the centre of the left end, about 12.7
  // away and so beyond the radius of 11. Pixel 3, 11 is about 7.5 away and inside.
  for (const auto& p : points) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    if (p.inside) {
      EXPECT_GE(alpha_at(shot, p.x, p.y), 240);
    } else {
      EXPECT_EQ(alpha_at(shot, p.x, p.y), 0);
    }
  }
}

TEST_F(Pill, EveryStateHasItsLookAndTheActiveWindowStaysClearAroundIt) {
  struct Step {
    const char* name;
    std::function<void()> raise;
    const char* state;
    LogicalSize window;
  };
  // Declared outside the steps because the feed runs from push-to-talk through hands-free, until
  // the processing step stops it.
  std::optional<WaveformFeed> feed;
  const Step steps[] = {
      {"push-to-talk",
       [&] {
         emit_state("push-to-talk");
         feed.emplace();
       },
       "push-to-talk", kActiveSize},
      {"hands-free", [] { emit_state("hands-free"); }, "hands-free", kActiveSize},
      {"processing",
       [&] {
         feed.reset();
         emit_state("processing");
       },
       "processing", kActiveSize},
      {"copied", [] { H().app->emit("clipboard-set", "Hello from tavrine, "); }, "copied", kActiveSize},
      {"error",
       [] {
         H().app->emit("processing-error", "err:error.network");
         H().app->emit("state-change", "idle");
       },
       "error", kActiveSize},
  };
  // The steps build on each other without a return to idle. Raising "copied" and "error" does not
  // size the window; they count on the active size left by the step before. The error step also
  // sends idle right after the error, and the page must go on showing the error.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.raise();
    wait_settled(step.state, step.window);
    if (std::string(step.name) == "push-to-talk") {
      // Enough loud samples to show the waveform's shape.
      ASSERT_TRUE(pump_until([] { return page("pill", "return waveSamples.filter((s) => s.value > 0.3).length;") >= 12; }));
    }
    const PageSnapshot shot = picture_pill(step.name);
    ASSERT_EQ(shot.width, 310);
    ASSERT_EQ(shot.height, 120);
    // The 230 × 40 capsule sits in the middle; its glow fades out well before the corners.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{309, 0}, std::pair{0, 119}, std::pair{309, 119}}) {
      EXPECT_EQ(alpha_at(shot, x, y), 0) << x << "," << y;
    }
    // The capsule spans 40 to 270 across and 40 to 80 down. This point is just inside its top
    // edge, and the next one is 20 pixels in from its left end.
    EXPECT_GE(alpha_at(shot, 155, 45), 240);
    EXPECT_GE(alpha_at(shot, 60, 60), 240);
  }
  // The pill is still in the error state here. The copied text can be read as well, since its
  // element keeps the text after its look has passed.
  EXPECT_EQ(page("pill", "return errorText.textContent;"), "Network error. Check your conn…");
  EXPECT_EQ(page("pill", "return copiedText.textContent;"), "Hello from tavrine, ");
}

TEST_F(Pill, HoverGrowsTheIdlePill) {
  const int hovers = count_of("cmd_resize_pill_hover"), idles = count_of("cmd_resize_pill_idle");
  XTest x;
  ASSERT_TRUE(x.ok());
  // Start from outside: a pointer already resting on the pill would bring no enter at all.
  x.move(5, 5);
  // The predicate never holds, so this just runs the main loop for a full second and gives the
  // page time to notice that the pointer is outside.
  pump_until([] { return false; }, 1s);
  x.move(static_cast<int>(H().anchor_x), static_cast<int>(H().anchor_y));
  ASSERT_TRUE(pump_until([&] { return count_of("cmd_resize_pill_hover") >= hovers + 1; }));
  // Growing around the pointer should not make the page see it leave and come back. On a
  // heavily loaded machine the web view can lag the window's new size once and report a stray
  // leave; the pill must still end up grown under the pointer, and must not keep flipping.
  if (!pump_until([&] { return pill_settled("idle", kActiveSize, true); }, 5s)) {
    // After such a leave the page waits for the pointer to move again, as a hand always does.
    std::cerr << "note: stray leave while growing (" << count_of("cmd_resize_pill_idle") - idles << ")\n";
    x.move(static_cast<int>(H().anchor_x) + 1, static_cast<int>(H().anchor_y));
  }
  wait_settled("idle", kActiveSize, true);
  const int settled_idles = count_of("cmd_resize_pill_idle"), settled_hovers = count_of("cmd_resize_pill_hover");
  // Allows for the one stray leave described above. The second of pumping that follows must then
  // bring no further resize in either direction, which is how a flipping pill would show.
  EXPECT_LE(settled_idles - idles, 1);
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(count_of("cmd_resize_pill_idle"), settled_idles);
  EXPECT_EQ(count_of("cmd_resize_pill_hover"), settled_hovers);
  const PageSnapshot shot = picture_pill("hover");
  ASSERT_EQ(shot.width, 310);
  EXPECT_EQ(alpha_at(shot, 0, 0), 0);
  EXPECT_GE(alpha_at(shot, 60, 60), 240);
  x.move(5, 5);
  ASSERT_TRUE(pump_until([&] { return count_of("cmd_resize_pill_idle") == idles + 1; }));
  wait_settled("idle", kIdleSize);
}

TEST_F(Pill, DragMovesTheWindowAndTheClickThatEndsItIsSwallowed) {
  // A session-expired error stays until clicked, so a click that got through would show.
  emit_state("push-to-talk");
  H().app->emit("processing-error", "err:error.session_expired");
  H().app->emit("state-change", "idle");
  wait_settled("error", kActiveSize);
  picture_pill("error-session-expired");
  // The listeners run in the capture phase on the document, so they record a click even when the
  // page stops it further down. That separates a click that was swallowed from one that never
  // came.
  page("pill", "window.seenMouse = [];"
               " for (const t of ['mousedown', 'mouseup', 'click'])"
               "   document.addEventListener(t, () => seenMouse.push(t), true);"
               " return 0;");
  const int saves = count_of("cmd_save_pill_position");
  auto start = H().app->window_geometry("pill");
  ASSERT_TRUE(start.ok());
  const int x0 = start->outer_position.x, y0 = start->outer_position.y;
  const int px = static_cast<int>(H().anchor_x), py = static_cast<int>(H().anchor_y);

  XTest x;
  ASSERT_TRUE(x.ok());
  x.move(px, py);
  x.button(true);
  ASSERT_TRUE(pump_until([] { return page("pill", "return seenMouse.includes('mousedown');") == true; }));
  page("pill", "return 0;");  // lets the page's drag request through
  // Ten steps of 20 left and 12 up move the window by 200 and 120 in all. Waiting for the exact
  // position after each step checks that the window follows the pointer without lag adding up.
  for (int step = 1; step <= 10; ++step) {
    x.move(px - step * 20, py - step * 12);
    ASSERT_TRUE(pump_until([&] {
      auto g = H().app->window_geometry("pill");
      return g.ok() && g->outer_position.x == x0 - step * 20 && g->outer_position.y == y0 - step * 12;
    })) << "step " << step;
  }
  x.button(false);
  ASSERT_TRUE(pump_until([] { return page("pill", "return seenMouse.includes('click');") == true; }));
  EXPECT_EQ(page("pill", "return seenMouse;"), (json{"mousedown", "mouseup", "click"}));
  ASSERT_TRUE(pump_until([&] { return count_of("cmd_save_pill_position") == saves + 1; }))
      << "the position is saved after the drag";
  // The click did arrive, as `seenMouse` shows, yet the error is still up, so the page swallowed
  // it. Both drag flags must be reset, or the next click would be swallowed too.
  EXPECT_EQ(page("pill", "return [pill.dataset.state, isDragging, dragMoved];"), (json{"error", false, false}))
      << "the release of the drag is not a click on the error";
  EXPECT_EQ(count_of("cmd_open_dashboard"), 0);
  auto end = H().app->window_geometry("pill");
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->outer_position.x, x0 - 200);
  EXPECT_EQ(end->outer_position.y, y0 - 120);
  // This has to come before the click below: ending the error makes the page ask for the idle
  // size, and the handler places the window around the anchor. With the old anchor the pill would
  // jump back.
  H().anchor_x -= 200;  // where the user put it
  H().anchor_y -= 120;

  // The next plain click is one: it opens the dashboard and ends the error. It saves nothing.
  page("pill", "seenMouse = []; return 0;");
  // The pointer still rests where the drag ended, 200 left and 120 up of the old anchor, which is
  // the new centre of the pill. No move is needed.
  x.button(true);
  x.button(false);
  ASSERT_TRUE(pump_until([] { return count_of("cmd_open_dashboard") == 1; }));
  EXPECT_EQ(page("pill", "return seenMouse;"), (json{"mousedown", "mouseup", "click"}));
  ASSERT_TRUE(pump_until([] { return page("pill", "return pill.dataset.state;") == "idle"; }));
  EXPECT_EQ(count_of("cmd_save_pill_position"), saves + 1);
  EXPECT_EQ(H().commands.back(), "cmd_resize_pill_idle");
  x.move(5, 5);
}

// ---------------------------------------------------------------- the login page

TEST(Login, TextsInEachLanguageAndTheButtonsStatusLine) {
  struct Case {
    const char* language;
    const char* subtitle;
    const char* button;
    const char* status;
  };
  const Case cases[] = {
      {"en", "voice-to-text", "Log in", "Complete login in your browser."},
      {"de", "Sprache zu Text", "Anmelden", "Schließe die Anmeldung in deinem Browser ab."},
      {"ja", "音声をテキストに", "ログイン", "ブラウザでログインを完了してください。"},
  };
  // The page asks for its language through `cmd_get_config`, so the language is set before the
  // window is created and each case opens a new window.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    H().language = c.language;
    WindowSpec s;
    s.label = "login";
    s.page = "login.html";
    s.title = "tavrine";
    s.size = {380, 480};
    s.position = LogicalPosition{100, 100};
    s.resizable = false;
    ASSERT_TRUE(H().app->create_window(s).ok());
    ASSERT_TRUE(pump_until([] { return H().app->page_loaded_for_test("login"); }));
    ASSERT_TRUE(pump_until([&] {
      return page("login", "return document.documentElement.lang;") == c.language;
    }));
    // Waits for the page's fonts, so that the picture is not taken with fallback glyphs.
    page("login", "await document.fonts.ready; return 0;");
    EXPECT_EQ(page("login", "return [subtitle.textContent, loginBtn.textContent,"
                            " document.querySelectorAll('svg').length];"),
              (json{c.subtitle, c.button, 1}));
    let_paint_settle("login");
    PageSnapshot shot = snapshot("login");
    ASSERT_EQ(shot.width, 380);
    ASSERT_EQ(shot.height, 480);
    write_png(screenshot_path("login", c.language), shot.width, shot.height, shot.rgba);

    // A press on the button: the status line tells the user to go on in the browser.
    const int before = count_of("cmd_login");
    auto box = page("login", "const r = loginBtn.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    XTest x;
    // The button's centre is in page coordinates, and the window was placed at 100, 100. A centre
    // at x 190 is thus pressed at screen x 290. This holds as long as nothing such as a title bar
    // shifts the page inside the window.
    x.move(100 + box[0].get<int>(), 100 + box[1].get<int>());
    x.button(true);
    x.button(false);
    ASSERT_TRUE(pump_until([&] { return count_of("cmd_login") == before + 1; }));
    ASSERT_TRUE(pump_until([&] { return page("login", "return statusLine.textContent;") == c.status; }));
    let_paint_settle("login");
    shot = snapshot("login");
    write_png(screenshot_path("login", std::string(c.language) + "-pressed"), shot.width, shot.height, shot.rgba);
    x.move(5, 5);
    ASSERT_TRUE(H().app->close_window("login").ok());
    // The next case uses the same label, so the old window has to be gone before it is created
    // again.
    ASSERT_TRUE(pump_until([] { return !H().app->has_window("login"); }));
  }
  // The harness outlives this test, so the language goes back to the default.
  H().language = "en";
}

}  // namespace
}  // namespace tavrine::shell

int main(int argc, char** argv) {
  using namespace tavrine::shell;
  ::testing::InitGoogleTest(&argc, argv);
  std::string compositor;
  // Stops one short of the end so that a trailing `--compositor` without a value is ignored. If it
  // is given more than once, the last one counts.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--compositor") compositor = argv[i + 1];
  }

  tavrine::test::TempDir home;
  // Set before the compositor and the shell start, so that both see the private directories.
  // `home` is declared in `main` and lasts until the run is over.
  tavrine::test::use_private_xdg_dirs(home.path());

  // The compositor first, so that the transparent windows are drawn over what lies below.
  GPid compositor_pid = 0;
  if (!compositor.empty()) {
    // The value is used as a path to the program; the default spawn flags do not search PATH.
    char* args[] = {compositor.data(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &compositor_pid, &error)) {
      std::fprintf(stderr, "cannot start %s: %s\n", compositor.c_str(), error->message);
      return 1;
    }
    XTest x;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!x.compositor_running() && std::chrono::steady_clock::now() < deadline) g_usleep(10000);
    if (!x.compositor_running()) {
      std::fprintf(stderr, "the compositor did not start\n");
      kill(compositor_pid, SIGTERM);
      return 1;
    }
  }

  Harness harness;
  harness.context = assemble_context(frontend_assets());
  // The handlers below and the tests reach the harness through this pointer, so it is set before
  // the shell runs. `config.context` also points into the harness, which therefore has to outlive
  // the run.
  g_harness = &harness;

  ShellConfig config;
  config.context = &harness.context;
  config.start_logging = false;
  config.on_run_event = [](AppHandle&, RunEvent& ev) {
    // The tests close and reopen windows, and a request to exit must not end the shell while tests
    // remain.
    if (ev.kind == RunEvent::Kind::ExitRequested) ev.prevent_exit = true;
  };
  // Builds a handler that notes the command, runs `then` and only afterwards answers null. The
  // page's call thus resolves when the window already has its new size. The name is noted first,
  // so a test waiting on the count may go on before the action has finished.
  auto record = [](const char* name, std::function<void(Invocation&)> then = {}) {
    return [name, then](Invocation& inv) {
      g_harness->commands.push_back(name);
      if (then) then(inv);
      inv.responder.resolve(nullptr);
    };
  };
  // Answers with a value, so it cannot use `record`. The language is read at call time, which lets
  // the login test change it between windows.
  config.commands.add("cmd_get_config", [](Invocation& inv) {
    g_harness->commands.push_back("cmd_get_config");
    inv.responder.resolve({{"behavior", {{"language", g_harness->language}}}});
  });
  config.commands.add("cmd_show_pill", record("cmd_show_pill", [](Invocation&) {
    size_pill(kIdleSize);
    EXPECT_TRUE(H().app->show_window("pill").ok());
  }));
  config.commands.add("cmd_resize_pill_hover", record("cmd_resize_pill_hover", [](Invocation&) { size_pill(kActiveSize); }));
  config.commands.add("cmd_resize_pill_idle", record("cmd_resize_pill_idle", [](Invocation&) { size_pill(kIdleSize); }));
  for (const char* name : {"cmd_save_pill_position", "cmd_open_dashboard", "cmd_open_dashboard_logs", "cmd_login"})
    config.commands.add(name, record(name));

  // Passing `harness.app` lets the runner fill in the handle that the tests use through `H().app`.
  // The compositor is stopped only after this returns, since the transparent windows need it
  // throughout.
  const int status = tavrine::test::run_tests_with_shell(std::move(config), harness.app);
  if (compositor_pid) {
    kill(compositor_pid, SIGTERM);
    g_spawn_close_pid(compositor_pid);
  }
  return status;
}
