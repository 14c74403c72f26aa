/*
 * Turns a saved anchor, the pointer and the monitor geometry into a place for the pill, and that
 * into window requests. Places are kept for the drawn pill; only the last step of a resize
 * subtracts the form's margin to get the window's corner. A resize reads the anchor, or computes
 * and saves a default, lifts the y above a bottom panel, then asks the shell for size, position
 * and stacking. The lifted y is not saved, so a later pass starts from the anchor again. The
 * screen watcher goes through the same resize.
 */
#include "app/pill_placement.h"

#include "account/config.h"
#include "base/log.h"
#include "shell/app_handle.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

constexpr Size kIdlePill{52, 22};
constexpr Size kLargePill{230, 40};
constexpr double kLargeMargin = 40;
// The gap between the pill's bottom edge and a bottom panel (or the monitor's edge).
constexpr double kDockGap = 10;
// Where the pill goes when there is no monitor at all.
constexpr Point kNoMonitorPlace{400, 700};

const Screen* first_holding(const std::vector<Screen>& screens, Point p) {
  for (const auto& s : screens)
    if (s.frame.contains(p)) return &s;
  return nullptr;
}
}  // namespace

PillLayout pill_layout(PillForm form) {
  if (form == PillForm::Idle) return {kIdlePill, kIdlePill, 0};
  // The margin counts on both sides: 230x40 with 40 around it needs a 310x120 window.
  return {kLargePill, {kLargePill.width + 2 * kLargeMargin, kLargePill.height + 2 * kLargeMargin}, kLargeMargin};
}

// The bottom middle stays fixed while the size changes, so the pill grows upwards and equally to
// both sides. Anchor (500, 900) gives corner (474, 878) for the idle pill and (385, 860) for the
// large one.
Point pill_from_anchor(Point anchor, Size pill) { return {anchor.x - pill.width / 2, anchor.y - pill.height}; }

Point anchor_of(Point top_left, Size pill) { return {top_left.x + pill.width / 2, top_left.y + pill.height}; }

double bottom_inset_under(const std::vector<Screen>& screens, std::optional<Point> pointer) {
  if (!pointer) return 0;
  const Screen* s = first_holding(screens, *pointer);
  if (!s) return 0;
  const double inset = s->bottom_inset();
  LOG_DEBUG("GdkMonitor bottom: frame=({},{} {}x{}), visible=({},{} {}x{}), bottom_inset={}", s->frame.x, s->frame.y,
            s->frame.width, s->frame.height, s->work_area.x, s->work_area.y, s->work_area.width,
            s->work_area.height, inset);
  return inset;
}

Point default_pill_place(const std::vector<Screen>& screens, const std::optional<Screen>& primary,
                         std::optional<Point> pointer, std::optional<Point> pointer_again, Size pill) {
  const Screen* monitor = pointer ? first_holding(screens, *pointer) : nullptr;
  if (!monitor && primary) monitor = &*primary;
  if (!monitor && !screens.empty()) monitor = &screens.front();
  if (!monitor) return kNoMonitorPlace;
  // Without a second pointer reading the inset is 0, even if the chosen monitor has a panel;
  // resize_pill's clamp can still lift the pill afterwards.
  const double inset = bottom_inset_under(screens, pointer_again);
  const Rect& m = monitor->frame;
  // On a 1920x1080 monitor at the origin with a 40-point panel, the idle pill lands at x = (1920 -
  // 52) / 2 = 934 and y = 1080 - 22 - 40 - 10 = 1008.
  return {m.x + (m.width - pill.width) / 2, m.bottom() - pill.height - inset - kDockGap};
}

double clamp_above_dock(const std::vector<Screen>& screens, Point top_left, Size pill) {
  const Point centre{top_left.x + pill.width / 2, top_left.y + pill.height / 2};
  const Screen* s = first_holding(screens, centre);
  if (!s) return top_left.y;
  const double inset = s->bottom_inset();
  // The gap is enforced only against a panel; with none, a pill placed close to the monitor's edge
  // stays there.
  if (inset <= 0) return top_left.y;
  const double dock_top = s->work_area.bottom();
  // With the work area ending at 1040, the idle pill's limit is 1040 - 22 - 10 = 1008: a y of 1030
  // becomes 1008, while 990 is kept.
  const double max_y = dock_top - pill.height - kDockGap;
  if (top_left.y <= max_y) return top_left.y;
  LOG_DEBUG("clamp_above_dock: y {:.0f} -> {:.0f} (dock_top={:.0f}, inset={:.0f})", top_left.y, max_y, dock_top,
            inset);
  return max_y;
}

Point window_corner(Point pill_top_left, PillForm form) {
  const double m = pill_layout(form).margin;
  return {pill_top_left.x - m, pill_top_left.y - m};
}

Point anchor_from_window(const shell::WindowGeometry& g) {
  // The shell's geometry is divided by the scale to get the units of the pill sizes; a zero or
  // negative scale counts as 1, which avoids dividing by zero.
  const double scale = g.scale_factor > 0 ? g.scale_factor : 1.0;
  double x = g.outer_position.x / scale;
  double y = g.outer_position.y / scale;
  double w = g.outer_size.width / scale;
  double h = g.outer_size.height / scale;
  // One point above the idle window's size, so rounding of the idle window never counts.
  if (w > kIdlePill.width + 1 || h > kIdlePill.height + 1) {
    // Undoes window_corner: a 310x120 window at (345, 820) holds a 230x40 pill at (385, 860),
    // which gives back the anchor (500, 900).
    x += kLargeMargin;
    y += kLargeMargin;
    w -= 2 * kLargeMargin;
    h -= 2 * kLargeMargin;
  }
  return {x + w * 0.5, y + h};
}

shell::WindowSpec pill_window_spec(Point top_left) {
  shell::WindowSpec spec;
  spec.label = std::string(kPillLabel);
  spec.page = "index.html";
  spec.title = "tavrine";
  spec.size = {kIdlePill.width, kIdlePill.height};
  spec.position = shell::LogicalPosition{top_left.x, top_left.y};
  spec.decorations = false;
  spec.transparent = true;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.focused = false;
  // A status window, not a task: it stays out of the task bar.
  spec.skip_taskbar = true;
  return spec;
}

Point pill_position(ScreenInfo& screens, Size pill) {
  const auto cfg = config::load_config();
  // Both coordinates must be present; one alone counts as no saved place.
  if (cfg.behavior.pill_position_x && cfg.behavior.pill_position_y)
    return pill_from_anchor({*cfg.behavior.pill_position_x, *cfg.behavior.pill_position_y}, pill);
  const auto pointer = screens.pointer();
  const auto list = screens.screens();
  const auto primary = screens.primary_screen();
  const Point place = default_pill_place(list, primary, pointer, screens.pointer(), pill);
  const Point anchor = anchor_of(place, pill);
  // Saves the anchor rather than the corner, because the corner fits only this pill size and the
  // next call may ask for the other form.
  config::save_pill_position(anchor.x, anchor.y);
  return place;
}

void resize_pill(shell::AppHandle& app, ScreenInfo& screens, PillForm form) {
  // Leaves before pill_position, which could otherwise save a default anchor with no window to
  // place.
  if (!app.has_window(kPillLabel)) return;
  const PillLayout layout = pill_layout(form);
  Point pill = pill_position(screens, layout.pill);
  // Clamps the drawn pill before the margin is taken off; the transparent margin of the large
  // window may overlap the panel.
  pill.y = clamp_above_dock(screens.screens(), pill, layout.pill);
  const Point corner = window_corner(pill, form);
  // Each request stands alone: a refused one must not keep the others from the window.
  (void)app.set_window_size(kPillLabel, {layout.window.width, layout.window.height});
  (void)app.set_window_position(kPillLabel, {corner.x, corner.y});
  (void)app.set_always_on_top(kPillLabel, true);
}

void resize_pill(shell::AppHandle& app, PillForm form) {
  // Size and place in one main-thread pass, so the window never shows one without the other.
  if (!app.on_main_thread()) {
    // The queued pass re-enters this function on the main thread and takes the direct path. It
    // holds `app` by reference, so the handle must outlive it.
    app.run_on_main([&app, form] { resize_pill(app, form); });
    return;
  }
  ShellScreenInfo screens(app);
  resize_pill(app, screens, form);
}

void resize_pill_on_main(shell::AppHandle& app, std::function<AppState()> current_state) {
  app.run_on_main([&app, current_state = std::move(current_state)] { resize_pill(app, pill_form(current_state())); });
}

bool ScreenChangeFilter::changed(const std::vector<Screen>& screens) {
  if (last_ && *last_ == screens) return false;
  last_ = screens;
  return true;
}

void setup_dock_watcher(shell::AppHandle& app, std::shared_ptr<ScreenInfo> screens,
                        std::function<AppState()> current_state, const ScreenWatch& watch) {
  // Shared, so that copies of the callback compare against one remembered geometry.
  auto filter = std::make_shared<ScreenChangeFilter>();
  watch([&app, screens, filter, current_state = std::move(current_state)] {
    if (!filter->changed(screens->screens())) return;
    const AppState state = current_state();
    LOG_INFO("Screen parameters changed → repositioning pill (state={})", event_name(state));
    // This overload does not move to the main thread itself, so the watch must call back there.
    resize_pill(app, *screens, pill_form(state));
  });
  LOG_INFO("Dock watcher registered (GdkDisplay monitor and work-area changes)");
}

}  // namespace tavrine::app
