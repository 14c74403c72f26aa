#pragma once
// What the core asks of a window, in logical points (physical pixels divided by the
// monitor's scale factor) unless a name says otherwise.
#include <cstdint>
#include <optional>
#include <string>

namespace tavrine::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // path in the page asset store
  std::string title;
  LogicalSize size{800, 600};       // inner size
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;  // top-left corner; ignored when centered
  bool centered = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;  // window and web view
  bool always_on_top = false;
  bool focused = true;  // window and web view take the focus on creation
  // False for a status window that never takes the keyboard focus, not even on a click, so
  // that typing (and pasting) goes on in the application that had it.
  bool focusable = true;
  bool skip_taskbar = false;
  bool visible = true;
  bool dark_theme = false;
  std::optional<Rgba> background;  // window and web view
  // The page gets a web process of its own, which goes away with the window; the other
  // windows share one.
  bool own_web_process = false;
};

// Where a window is and how large it is, outer frame included, in physical pixels.
struct WindowGeometry {
  PhysicalPosition outer_position;
  PhysicalSize outer_size;
  PhysicalSize inner_size;
  double scale_factor = 1.0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The part of the monitor that panels and docks leave free, physical pixels.
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

}  // namespace tavrine::shell
