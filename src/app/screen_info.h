#pragma once
// What the pill placement needs to know about the screens: each monitor with the part of it
// that panels and docks leave free, and where the pointer is. Everything is in logical
// points in the desktop's coordinates (origin at the top-left corner, y growing downwards).
#include <functional>
#include <optional>
#include <vector>

namespace tavrine::shell {
class AppHandle;
struct Monitor;
}  // namespace tavrine::shell

namespace tavrine::app {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;

  double bottom() const { return y + height; }
  // Left and top edges inside, right and bottom edges outside.
  bool contains(Point p) const { return x <= p.x && p.x < x + width && y <= p.y && p.y < y + height; }
};

struct Screen {
  Rect frame;
  Rect work_area;  // the frame less panels and docks
  bool operator==(const Screen&) const = default;

  // The height a panel or dock reserves along the bottom edge; 0 when it sits elsewhere.
  double bottom_inset() const { return frame.bottom() - work_area.bottom(); }
};

class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  // In the shell's order; empty when the list cannot be read.
  virtual std::vector<Screen> screens() = 0;
  virtual std::optional<Screen> primary_screen() = 0;
  virtual std::optional<Point> pointer() = 0;
};

// A monitor that the shell reports in physical pixels, in points.
Screen screen_from_monitor(const shell::Monitor& monitor);

// The screens as the shell sees them.
class ShellScreenInfo : public ScreenInfo {
 public:
  explicit ShellScreenInfo(shell::AppHandle& app) : app_(app) {}
  std::vector<Screen> screens() override;
  std::optional<Screen> primary_screen() override;
  std::optional<Point> pointer() override;

 private:
  shell::AppHandle& app_;
};

// Subscribes a callback to changes of the monitors or their work areas; the callback runs
// on the main thread. The program uses shell::watch_screen_changes.
using ScreenWatch = std::function<void(std::function<void()> on_change)>;

}  // namespace tavrine::app
