#pragma once
// A recording application handle for unit tests of the core: windows are records, events
// and requests are kept in order, and the test plays the user (tray clicks, shortcut
// presses) and the screen (monitors, pointer). Main-thread tasks queue until run_pending().
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace tavrine::shell {

class FakeAppHandle : public AppHandle {
 public:
  struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
    std::string page;  // the window whose page alone gets it, once it listens; empty: all
  };
  struct FakeWindow {
    WindowSpec spec;
    LogicalPosition position;
    LogicalSize size;
    bool visible = true;
    bool focused = false;
    bool always_on_top = false;
  };

  // Runs queued main-thread tasks (and those they queue) in order; returns how many ran.
  int run_pending();

  void run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override { return true; }

  Status create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  Status set_window_size(std::string_view label, LogicalSize size) override;
  Status set_window_position(std::string_view label, LogicalPosition position) override;
  Status set_always_on_top(std::string_view label, bool on_top) override;
  Result<WindowGeometry> window_geometry(std::string_view label) override;

  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<LogicalPosition> pointer_position() override;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  // Only recorded: no native listener hears a page's event.
  void emit_to_listening_page(std::string_view label, std::string_view event,
                              const nlohmann::ordered_json& payload) override;
  ListenerId listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) override;
  void unlisten(ListenerId id) override;

  Status create_tray(TraySpec spec) override;
  Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;
  Status set_tray_title(std::string_view id, std::string_view title) override;
  bool has_tray(std::string_view id) override;

  Status register_shortcut(std::string_view accelerator, ShortcutHandler handler) override;

  Status enable_autostart() override;
  Status disable_autostart() override;
  Result<bool> autostart_enabled() override;

  Status restart() override;

  // --- the test's side ---
  std::vector<Emitted> emitted() const;
  std::vector<std::string> requests() const;  // "show dashboard", "size pill 310x120", ...
  std::optional<FakeWindow> window(std::string_view label) const;
  std::optional<TraySpec> tray(std::string_view id) const;
  bool click_tray_item(std::string_view tray_id, const std::string& item_id);
  std::vector<std::string> shortcuts() const;
  bool press_shortcut(std::string_view accelerator, ShortcutState state = ShortcutState::Pressed);
  int restarts() const;
  bool autostart() const;

  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  void set_pointer(std::optional<LogicalPosition> pointer);
  // The next matching request fails with `error` ("create_window", "create_tray",
  // "set_tray_menu", "set_tray_title", "register_shortcut", "restart", "autostart").
  void fail_next(std::string request, std::string error);

 private:
  Status take_failure(std::string_view request);
  void record(std::string text);

  mutable std::recursive_mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> requests_;
  std::map<ListenerId, std::pair<std::string, std::function<void(const nlohmann::ordered_json&)>>> listeners_;
  ListenerId next_listener_ = 1;
  std::map<std::string, TraySpec, std::less<>> trays_;
  std::vector<std::pair<std::string, ShortcutHandler>> shortcuts_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<Monitor> monitors_;
  std::optional<std::size_t> primary_;
  std::optional<LogicalPosition> pointer_;
  int restarts_ = 0;
  bool autostart_ = false;
};

}  // namespace tavrine::shell
