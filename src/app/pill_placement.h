#pragma once
// Where the pill window goes. The saved place is the anchor: the middle of the pill's bottom
// edge (of the pill itself, not of its window). Without one, the pill is centred on the
// monitor under the pointer, 10 points above a bottom panel or dock. A placement never lets
// the pill sink into the bottom panel of the screen that holds its centre.
#include <optional>
#include <string_view>
#include <vector>

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/screen_info.h"

#include "shell/window_spec.h"

namespace tavrine::shell {
class AppHandle;
}  // namespace tavrine::shell

namespace tavrine::app {

inline constexpr std::string_view kPillLabel = "pill";

// The idle pill fills its small window; every other dictation state uses the large window,
// which keeps a margin on every side so the page can draw the pill centred and grown.
enum class PillForm { Idle, Expanded };

struct PillLayout {
  Size pill;
  Size window;
  double margin = 0;
};

PillLayout pill_layout(PillForm form);

// The pill's top-left corner for a saved anchor.
Point pill_from_anchor(Point anchor, Size pill);
// The anchor of a pill whose top-left corner is `top_left`.
Point anchor_of(Point top_left, Size pill);

// The inset of the bottom panel on the first screen that holds `pointer`; 0 without one.
double bottom_inset_under(const std::vector<Screen>& screens, std::optional<Point> pointer);

// The default place (top-left corner) of a pill of size `pill`: the monitor is the first of
// `screens` that holds `pointer`, else the primary one, else the first; the inset comes from
// the screen under `pointer_again` (a second reading of the pointer). Without any monitor the
// place is (400, 700).
Point default_pill_place(const std::vector<Screen>& screens, const std::optional<Screen>& primary,
                         std::optional<Point> pointer, std::optional<Point> pointer_again, Size pill);

// The y of a pill at `top_left`, pulled up so its bottom edge stays 10 points above the
// bottom panel of the first screen that holds the pill's centre.
double clamp_above_dock(const std::vector<Screen>& screens, Point top_left, Size pill);

// The window's top-left corner for a pill at `pill_top_left`.
Point window_corner(Point pill_top_left, PillForm form);

// The anchor of the pill inside a window that the user has left somewhere: the large
// window's margin is taken off when the window is larger than the idle one.
Point anchor_from_window(const shell::WindowGeometry& geometry);

// The pill's top-left corner for a pill of `pill` size: the saved anchor, else the default
// place, which is then saved as the anchor.
Point pill_position(ScreenInfo& screens, Size pill);

// The pill window: frameless, transparent, always on top, never taking the focus, its top-left
// corner at `top_left` in the idle size.
shell::WindowSpec pill_window_spec(Point top_left);

// Sizes and places the pill window for `form` and keeps it above other windows. Does nothing
// without a pill window; refused window requests are ignored. On the main thread.
void resize_pill(shell::AppHandle& app, ScreenInfo& screens, PillForm form);
// The same over the shell's own view of the screens, carried to the main thread when asked
// from another.
void resize_pill(shell::AppHandle& app, PillForm form);

// For a dictation state: the idle form for idle, the large one for every other state.
constexpr PillForm pill_form(AppState state) { return state == AppState::Idle ? PillForm::Idle : PillForm::Expanded; }
// Queues one main-thread pass that sizes and places the pill for the dictation state current
// when the pass runs; never waits. However the passes asked for by several threads interleave
// with their state changes, the last one leaves the window in the form of the latest state.
void resize_pill_on_main(shell::AppHandle& app, std::function<AppState()> current_state);

// The watcher's memory: the screens as it last acted on them. A change is any difference in
// the number of screens or in any of their numbers; the first geometry always counts.
class ScreenChangeFilter {
 public:
  // True (and remembered) when `screens` differs from the geometry acted on last.
  bool changed(const std::vector<Screen>& screens);

 private:
  std::optional<std::vector<Screen>> last_;
};

// Places the pill again for the current dictation state whenever the monitors or their work
// areas change. Registered once, for the rest of the process.
void setup_dock_watcher(shell::AppHandle& app, std::shared_ptr<ScreenInfo> screens,
                        std::function<AppState()> current_state, const ScreenWatch& watch);

}  // namespace tavrine::app
