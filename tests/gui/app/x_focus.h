#pragma once
// The keyboard focus and the pointer as a window manager sees them: which client window the
// X server and the window manager call focused, and a mouse driven through XTEST.
#include <chrono>
#include <optional>
#include <string>

namespace tavrine::e2e {

struct ClientWindow {
  unsigned long id = 0;
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
};

// The first viewable window titled `title` and at least `min_width` wide, at any depth (a window
// manager reparents clients into frames of its own).
std::optional<ClientWindow> find_client(const std::string& title, int min_width = 0);

// Asks the client to close, as its close button does (WM_DELETE_WINDOW).
void ask_to_close(const ClientWindow& client);

// Whether the X input focus lies in `client` or one of its descendants (toolkits focus a
// child of their top-level window).
bool input_focus_in(unsigned long client);
// The root window's _NET_ACTIVE_WINDOW; 0 when none is set.
unsigned long active_window();
// Whether a window manager that announces itself (_NET_SUPPORTING_WM_CHECK) runs.
bool window_manager_running();

// Waits for the dashboard that every start shows and closes it, as a user would before going
// back to their own window: its page takes the focus once its account check answers, which
// would move a test's paste target out of the focus at some moment of its own.
bool close_dashboard(std::chrono::milliseconds limit);

void pointer_to(int x, int y);
void pointer_button(bool down);

}  // namespace tavrine::e2e
