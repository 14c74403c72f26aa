#pragma once
// The state behind GtkAppHandle, shared by its units: the main-thread queue and handle
// (gtk_app.cpp), windows (gtk_windows.cpp), their web views with the bridge, events and
// asset scheme (gtk_web_views.cpp), the window drag (gtk_drag.cpp) and the tray
// (gtk_tray.cpp). Everything here runs on the main thread unless it says otherwise.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
// Xlib names its status type with a macro, which would swallow ours.
#undef Status

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/handle.h"
#include "shell/bridge.h"
#include "shell/linux/gtk_app.h"
#include "shell/linux/x11_shortcut.h"

namespace tavrine::shell {

inline constexpr auto kLogTarget = "tavrine_lib::shell";
inline constexpr const char* kBridgeWorld = "tavrine-host";
inline constexpr const char* kChannel = "tavrine";

template <class T>
void unref_object(T* p) {
  g_object_unref(p);
}
template <class T>
using GObjectPtr = CHandle<T, unref_object<T>>;

std::string page_uri(std::string_view page);
RunEvent run_event_of(RunEvent::Kind kind, std::string label = {});

struct GtkAppHandle::Impl : WindowControls {
  struct Window {
    std::string label;
    WindowSpec spec;
    GtkWidget* gtk = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    Impl* owner = nullptr;
    bool allow_foreign_load = false;
    bool loaded = false;
    std::optional<std::pair<int, int>> last_position;
    // A size asked for while shown, to go out together with the next move; see
    // set_window_position. Used once.
    std::optional<std::pair<int, int>> pending_size;
    // Our own drag: the pointer and window positions when it started.
    bool dragging = false;
    double drag_root_x = 0, drag_root_y = 0;
    int drag_win_x = 0, drag_win_y = 0;
    // The events the page now shown listens to, and those held for it until it does.
    std::set<std::string, std::less<>> page_listens;
    std::map<std::string, std::string, std::less<>> held_events;
  };

  struct Tray {
    TraySpec spec;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
  };

  GtkAppHandle* self = nullptr;
  ShellConfig config;
  std::thread::id main_thread;
  std::unique_ptr<Bridge> bridge;
  WebKitWebContext* context = nullptr;

  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  std::vector<std::unique_ptr<Window>> windows;  // creation order
  std::map<ListenerId, std::pair<std::string, std::function<void(const nlohmann::ordered_json&)>>> listeners;
  std::mutex listeners_mu;
  ListenerId next_listener = 1;
  std::map<std::string, Tray, std::less<>> trays;
  // The payload text each retained event last went out with.
  std::map<std::string, std::string, std::less<>> retained;
  std::unique_ptr<X11Shortcuts> shortcuts;
  bool quitting = false;
  int exit_code = 0;
  struct ExitSignal {
    Impl* impl;
    int signal;
  };
  std::vector<std::unique_ptr<ExitSignal>> exit_signals;

  // ---------------------------------------------------------------- main thread (gtk_app.cpp)
  // Any thread.
  void post(std::function<void()> task);
  static gboolean drain(gpointer data);

  template <class Fn>
  auto on_main(Fn&& fn) -> decltype(fn()) {
    if (std::this_thread::get_id() == main_thread) return fn();
    std::packaged_task<decltype(fn())()> task(std::forward<Fn>(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  void quit(int code);
  void run_event(RunEvent& ev);

  // ---------------------------------------------------------------- windows (gtk_windows.cpp)
  Window* find(std::string_view label);
  Window* find_by_view(WebKitWebView* view);
  Window* find_by_content(WebKitUserContentManager* content);
  static Status missing(std::string_view label);
  Status create(const WindowSpec& spec);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data);
  Status toggle_maximize(std::string_view label) override;
  Status set_size(std::string_view label, LogicalSize size) override;
  Status set_focus(std::string_view label) override;

  // ---------------------------------------------------------------- web views (gtk_web_views.cpp)
  WebKitWebView* shared_process_view();
  // The page's content manager with the bridge scripts, and the view showing spec.page.
  void make_web_view(Window& w);
  void connect_web_view(Window& w);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  void deliver_event(std::string_view name, const nlohmann::ordered_json& payload);
  static void deliver_to(const Window& w, std::string_view name, const std::string& text);
  // A page of `sender`'s window started listening to `name`.
  void page_listens(std::string_view name, const Sender& sender);
  void emit_to_listening_page(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);

  // ---------------------------------------------------------------- drag (gtk_drag.cpp)
  Status start_dragging(std::string_view label) override;
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data);
  static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data);

  // ---------------------------------------------------------------- tray (gtk_tray.cpp)
  GtkWidget* build_menu(Tray& tray, const std::vector<TrayMenuItem>& items);
  static void on_tray_item(GtkMenuItem* entry, gpointer data);
  Status create_tray(TraySpec spec);
  Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> items);
  Status set_tray_title(std::string_view id, std::string_view title);
};

}  // namespace tavrine::shell
