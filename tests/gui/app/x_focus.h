#pragma once
// The keyboard focus and the pointer as a window manager sees them: which client window the
// X server and the window manager call focused, and a mouse driven through XTEST.
#include <optional>
#include <string>

namespace tavrine::e2e {

struct ClientWindow {
  unsigned long id = 0;
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
};

// The first viewable window titled `title`, at any depth (a window manager reparents clients
// into frames of its own).
std::optional<ClientWindow> find_client(const std::string& title);

// Whether the X input focus lies in `client` or one of its descendants (toolkits focus a
// child of their top-level window).
bool input_focus_in(unsigned long client);
// The root window's _NET_ACTIVE_WINDOW; 0 when none is set.
unsigned long active_window();
// Whether a window manager that announces itself (_NET_SUPPORTING_WM_CHECK) runs.
bool window_manager_running();

void pointer_to(int x, int y);
void pointer_button(bool down);

}  // namespace tavrine::e2e
