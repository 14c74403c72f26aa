#pragma once
// The application handle: everything the core asks of the desktop shell. The core never
// talks to GTK; it holds this interface (GtkAppHandle in the program, FakeAppHandle in unit
// tests). Every method may be called from any thread: requests made off the main thread
// are carried to it, in the order they were made, and those with a result wait for it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/window_spec.h"

namespace tavrine::shell {

// Events of the run loop, passed to the run-event handler on the main thread.
struct RunEvent {
  enum class Kind {
    Ready,
    ExitRequested,  // the last window went away, or a restart; see prevent_exit
    WindowCloseRequested,
    WindowDestroyed,
    Reopen,  // the user launched the program again without a link
  };
  Kind kind = Kind::Ready;
  std::string label;  // the window, for the window events
  std::optional<int> exit_code;
  bool restart = false;  // a restart cannot be prevented
  // Set by the handler to keep the loop running after an exit request.
  bool prevent_exit = false;
};

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  static TrayMenuItem separator() { return {}; }
};

struct TraySpec {
  std::string id;
  std::string icon_png;  // PNG bytes
  std::string title;     // shown where the desktop shows a tray title or tooltip
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const std::string& accelerator, ShortcutState state)>;

using ListenerId = std::uint64_t;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // FIFO: tasks run on the main thread in the order they were posted, from any thread.
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Windows, by label.
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status close_window(std::string_view label) = 0;
  // A size followed by a position, asked for together, reach a shown window as one change.
  virtual Status set_window_size(std::string_view label, LogicalSize size) = 0;
  virtual Status set_window_position(std::string_view label, LogicalPosition position) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual Result<WindowGeometry> window_geometry(std::string_view label) = 0;

  // Screens and pointer, for placing the pill.
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<LogicalPosition> pointer_position() = 0;

  // Events go to every page and every native listener of the name.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The event for the page of one window only, once that page listens to it: at once when
  // it listens already, else when it starts to (a page still loading would miss it). A
  // newer one of the same name replaces one still held; it goes with the window.
  virtual void emit_to_listening_page(std::string_view label, std::string_view event,
                                      const nlohmann::ordered_json& payload) = 0;
  virtual ListenerId listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Tray icon: created once per id; menu and title can be replaced later.
  virtual Status create_tray(TraySpec spec) = 0;
  virtual Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) = 0;
  virtual Status set_tray_title(std::string_view id, std::string_view title) = 0;
  virtual bool has_tray(std::string_view id) = 0;

  // Global shortcut given as text ("Option+Space"); the handler runs on the main thread.
  virtual Status register_shortcut(std::string_view accelerator, ShortcutHandler handler) = 0;

  // Start at login through the desktop's autostart folder.
  virtual Status enable_autostart() = 0;
  virtual Status disable_autostart() = 0;
  virtual Result<bool> autostart_enabled() = 0;

  // Ends the process and starts the program again; returns only when that failed.
  virtual Status restart() = 0;
};

}  // namespace tavrine::shell
