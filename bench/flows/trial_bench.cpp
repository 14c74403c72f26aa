// The onboarding key trial with the real program: from an XTEST press of the activation key
// to the first frame on screen in which the wizard's trial card has changed, which the page
// draws once it has handled "fn-key-down" (so the figure includes one paint and the screen
// read), and to the native trial's log record of the press. A release finishes the setup, so each sample is a fresh start.
//   trial_bench [samples, default 50]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop_harness.h"
#include "pulse_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// X11 last: it defines Status, None and friends as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace tavrine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The 480 x 560 wizard window, or 0.
Window find_wizard(Display* dpy) {
  Window root, parent, found = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable && a.width == 480 && a.height == 560) {
      found = kids[i];
    }
  }
  if (kids) XFree(kids);
  return found;
}

// The middle of the window, where the trial card is, as the screen has it.
std::vector<unsigned long> card_area(Display* dpy, Window w) {
  std::vector<unsigned long> pixels;
  XImage* image = XGetImage(dpy, w, 0, 100, 480, 320, AllPlanes, ZPixmap);
  if (!image) return pixels;
  pixels.reserve(480 * 320);
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 480; ++x) pixels.push_back(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return pixels;
}

// The first frame after the press that differs from the idle card: the page has handled
// "fn-key-down" and painted (its colours then fade over 150 ms; the first changed frame counts).
bool card_changed(const std::vector<unsigned long>& idle, const std::vector<unsigned long>& now) {
  if (idle.size() != now.size()) return false;
  int changed = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) changed += idle[i] != now[i];
  return changed >= 50;
}

// Milliseconds since midnight UTC of the record holding `text` ("2026-...T06:43:05.854Z").
std::optional<long> logged_at(const std::string& output, const std::string& text) {
  const auto at = output.find(text);
  if (at == std::string::npos) return std::nullopt;
  const auto line = output.rfind('\n', at);
  const auto start = line == std::string::npos ? 0 : line + 1;
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(output.c_str() + start + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return std::nullopt;
  return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

long now_ms_of_day() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return static_cast<long>(ms % 86'400'000);
}

struct Stats {
  double median, p95;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0};
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  audio::test::PulseServer pulse;
  if (!pulse.running()) {
    std::fprintf(stderr, "PulseAudio: %s\n", pulse.error().c_str());
    return 1;
  }
  auto mic = pulse.add_pipe_source("bench_mic", "Bench_Microphone", 16000, 1);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;

  std::vector<double> painted, native;
  for (int i = 0; i < samples; ++i) {
    test::TempDir home;
    e2e::make_home_dirs(home.path());
    const auto token = home / "config/tavrine/.session_token";
    test::write_all(token, "bench-token");
    std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    test::write_all(home / "config/tavrine/config.toml",
                    "[api]\nserver_url = \"http://127.0.0.1:9\"\n\n[behavior]\nlanguage = \"en\"\n"
                    "onboarding_completed = false\nonboarding_step = 6\nactivation_key = \"right-control\"\n");
    e2e::Child app({TAVRINE_BINARY}, e2e::home_env(home.path()), home / "app.log");
    if (!app.wait_for("Key trial monitor started for onboarding", 30s) ||
        !app.wait_for("Auto-finish armed", 10s)) {
      std::fprintf(stderr, "sample %d: the trial did not start\n%s\n", i, app.output().c_str());
      return 1;
    }
    Window wizard = 0;
    test::wait_until([&] { return (wizard = find_wizard(dpy)) != 0; }, 10s);
    // The page has settled once two looks 200 ms apart agree.
    std::vector<unsigned long> idle;
    const bool still = wizard && test::wait_until([&] {
      idle = card_area(dpy, wizard);
      std::this_thread::sleep_for(200ms);
      return !idle.empty() && !card_changed(idle, card_area(dpy, wizard));
    }, 10s);
    if (!still) {
      std::fprintf(stderr, "sample %d: no still trial card on screen\n", i);
      return 1;
    }
    const long wall = now_ms_of_day();
    const auto pressed = Clock::now();
    // Straight through XTEST on our own connection: a helper process would add its start-up.
    XTestFakeKeyEvent(dpy, e2e::kRightControl, True, CurrentTime);
    XSync(dpy, False);
    bool seen = false;
    while (!seen && Clock::now() - pressed < 2s) seen = card_changed(idle, card_area(dpy, wizard));
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
    XTestFakeKeyEvent(dpy, e2e::kRightControl, False, CurrentTime);
    XSync(dpy, False);
    if (!seen) {
      std::fprintf(stderr, "sample %d: the card never turned\n", i);
      return 1;
    }
    painted.push_back(took);
    app.wait_for("Key trial: activation key down", 2s);
    if (auto at = logged_at(app.output(), "Key trial: activation key down")) native.push_back(static_cast<double>(*at - wall));
    app.wait_for("tavrine started.", 10s);
  }
  XCloseDisplay(dpy);
  pulse.unload(mic);

  const Stats p = stats(painted), n = stats(native);
  std::printf("XTEST press -> first changed frame of the trial card (page handled fn-key-down + one paint), %zu samples: "
              "median %.1f ms, p95 %.1f ms\n",
              painted.size(), p.median, p.p95);
  std::printf("XTEST press -> native trial logged the press (ms clock), %zu samples: median %.0f ms, p95 %.0f ms\n",
              native.size(), n.median, n.p95);
  return 0;
}
