#pragma once
// The program's top-level windows as the X server sees them, and closing one the way a window
// manager's close button does. With no window manager on the test display a window's position
// is the one the program gave it.
#include <string>
#include <vector>

namespace tavrine::e2e {

struct TopWindow {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  int pid = 0;  // _NET_WM_PID; 0 without one
};

// Every child of the root window that has a title.
std::vector<TopWindow> top_windows();
// Only the viewable ones titled `title`.
std::vector<TopWindow> shown_windows(const std::string& title);

// Sends WM_DELETE_WINDOW to `id`.
void request_close(unsigned long id);

// The screen, and the height a bottom panel takes off it (from _NET_WORKAREA; 0 without one).
struct ScreenSize {
  int width = 0, height = 0;
  int bottom_inset = 0;
};
ScreenSize screen_size();

}  // namespace tavrine::e2e
