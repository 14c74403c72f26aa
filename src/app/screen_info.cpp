/*
 * Turns the shell's monitor reports from physical pixels into logical points, asking the shell
 * afresh on each call.
 */
#include "app/screen_info.h"

#include "shell/app_handle.h"

namespace tavrine::app {

Screen screen_from_monitor(const shell::Monitor& m) {
  // A scale of zero or less counts as 1, since dividing by it would give infinite or negated
  // sizes; at scale 2, a width of 2880 becomes 1440.
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return Screen{
      Rect{m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s},
      Rect{m.work_area_position.x / s, m.work_area_position.y / s, m.work_area_size.width / s,
           m.work_area_size.height / s},
  };
}

std::vector<Screen> ShellScreenInfo::screens() {
  std::vector<Screen> out;
  for (const auto& m : app_.monitors()) out.push_back(screen_from_monitor(m));
  return out;
}

std::optional<Screen> ShellScreenInfo::primary_screen() {
  auto m = app_.primary_monitor();
  if (!m) return std::nullopt;
  return screen_from_monitor(*m);
}

std::optional<Point> ShellScreenInfo::pointer() {
  auto p = app_.pointer_position();
  if (!p) return std::nullopt;
  return Point{p->x, p->y};
}

}  // namespace tavrine::app
