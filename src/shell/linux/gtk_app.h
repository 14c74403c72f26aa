#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the main loop on the main thread, windows with
// web views showing the packaged pages from tavrine-asset://, the page bridge, the tray,
// the global shortcut, single instance and deep links, autostart and restart.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/command_table.h"
#include "shell/packaged_context.h"
#include "shell/single_instance.h"

namespace tavrine::shell {

// A web view as WebKit draws it, transparency kept: straight 8-bit RGBA rows from the top.
struct PageSnapshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ShellConfig {
  const PackagedContext* context = nullptr;  // outlives the shell
  CommandTable commands;
  // Runs once on the main thread when the loop is ready, before the Ready event; an error
  // ends the process.
  std::function<Status(AppHandle&)> setup;
  std::function<void(AppHandle&, RunEvent&)> on_run_event;
  // The command line after the program name: its links are delivered as "host://open-url"
  // once setup has run, and a restart passes the rest on.
  std::vector<std::string> args;
  // The claimed instance; its second launches become "host://open-url" or Reopen.
  std::unique_ptr<InstanceServer> instance;
  // Starts the logging facade: standard error and the log file, level info.
  bool start_logging = true;
  // Runs on the main thread when SIGTERM, SIGINT or SIGHUP arrives (a desktop logout sends
  // SIGTERM); when empty, those signals keep their default action.
  std::function<void(int signal)> on_exit_signal;
  // Events that carry a state rather than a happening: a page that starts listening to one
  // gets its latest payload at once, since whatever was sent before the page's script ran
  // never reached it.
  std::vector<std::string> retained_events;
  // Opens http(s) and mailto links that a page navigates to; xdg-open when empty.
  std::function<Status(const std::string& url)> open_external;
};

// Puts the web engine's settings into the environment. Writing the environment races with
// every other thread that reads it (libpulse's does), so the program calls this before it
// starts any thread; create() calls it too, and then only reads.
void set_rendering_environment();

class GtkAppHandle : public AppHandle {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread.
  static Result<std::unique_ptr<GtkAppHandle>> create(ShellConfig config);
  ~GtkAppHandle() override;

  // Runs the main loop until the process is asked to exit and nobody prevents it.
  int run();
  // What run() does before it enters the loop: queues setup, the Ready event and the
  // command line's links, and starts serving second launches. Tests then drive the loop.
  void start();

  void run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;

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

  // --- for the GUI tests and benchmarks (main thread) ---
  // Runs `script` as a function body in the page world of the window (it may await) and
  // hands back its result as JSON text.
  void evaluate_for_test(std::string_view label, std::string script,
                         std::function<void(Result<std::string>)> done);
  // Loads a document as if it came from `base_uri`, past the navigation rules.
  Status load_foreign_for_test(std::string_view label, std::string html, std::string base_uri);
  std::string page_uri_for_test(std::string_view label);
  bool page_loaded_for_test(std::string_view label);
  std::vector<TrayMenuItem> tray_menu_for_test(std::string_view id);
  bool activate_tray_item_for_test(std::string_view id, std::string_view item_id);
  unsigned long x11_window_for_test(std::string_view label);
  // The visible part of the page; without a compositor only this shows the transparency.
  void snapshot_for_test(std::string_view label, std::function<void(Result<PageSnapshot>)> done);

 private:
  struct Impl;
  explicit GtkAppHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrine::shell
