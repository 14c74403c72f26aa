#include "shell/linux/gtk_app.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#include <fmt/format.h>
// Xlib names its status type with a macro, which would swallow ours.
#undef Status
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/handle.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "shell/autostart.h"
#include "shell/bridge.h"
#include "shell/bridge_protocol.h"
#include "shell/launcher.h"
#include "shell/linux/page_call.h"
#include "shell/linux/x11_shortcut.h"
#include "shell/main_thread_release.h"

namespace tavrine::shell {
namespace {
constexpr auto kLogTarget = "tavrine_lib::shell";
constexpr const char* kBridgeWorld = "tavrine-host";
constexpr const char* kChannel = "tavrine";

template <class T>
void unref_object(T* p) {
  g_object_unref(p);
}
template <class T>
using GObjectPtr = CHandle<T, unref_object<T>>;

std::string page_uri(std::string_view page) {
  std::string path(page);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return std::string(kAssetScheme) + "://localhost" + path;
}

RunEvent run_event_of(RunEvent::Kind kind, std::string label = {}) {
  RunEvent ev;
  ev.kind = kind;
  ev.label = std::move(label);
  return ev;
}

bool is_external_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

Status spawn_xdg_open(const std::string& url) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP GLib reaps the child itself, so no zombie is left behind.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "cannot start xdg-open";
    g_clear_error(&error);
    return Err(text);
  }
  return {};
}

}  // namespace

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

  // ---------------------------------------------------------------- main thread
  void post(std::function<void()> task) {
    std::lock_guard l(queue_mu);
    queue.push_back(std::move(task));
    if (!drain_scheduled) {
      drain_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
  }

  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(impl->queue_mu);
      batch.swap(impl->queue);
      impl->drain_scheduled = false;
    }
    for (auto& task : batch) {
      try {
        task();
      } catch (const std::exception& e) {
        LOG_ERROR("main-thread task failed: {}", e.what());
      }
    }
    return G_SOURCE_REMOVE;
  }

  template <class Fn>
  auto on_main(Fn&& fn) -> decltype(fn()) {
    if (std::this_thread::get_id() == main_thread) return fn();
    std::packaged_task<decltype(fn())()> task(std::forward<Fn>(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // ---------------------------------------------------------------- windows
  Window* find(std::string_view label) {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }

  Window* find_by_view(WebKitWebView* view) {
    for (auto& w : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  Window* find_by_content(WebKitUserContentManager* content) {
    for (auto& w : windows)
      if (w->content == content) return w.get();
    return nullptr;
  }

  static Status missing(std::string_view label) {
    return Err("no window labelled '" + std::string(label) + "'");
  }

  WebKitWebView* shared_process_view() {
    for (auto& w : windows)
      if (!w->spec.own_web_process && w->view) return w->view;
    return nullptr;
  }

  Status create(const WindowSpec& spec) {
    if (spec.label.empty()) return Err("a window needs a label");
    if (find(spec.label)) return Err("a window labelled '" + spec.label + "' already exists");
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->spec = spec;
    w->owner = this;

    w->content = webkit_user_content_manager_new();
    for (const auto& [source, world] :
         {std::pair{&config.context->host_script, static_cast<const char*>(nullptr)},
          std::pair{&config.context->relay_script, kBridgeWorld}}) {
      const char* allow[] = {"tavrine-asset://*/*", nullptr};
      WebKitUserScript* script =
          world ? webkit_user_script_new_for_world(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
                : webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(w->content, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kChannel, kBridgeWorld);
    g_signal_connect(w->content, "script-message-with-reply-received::tavrine", G_CALLBACK(&Impl::on_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, g_getenv("TAVRINE_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("TAVRINE_PAGE_CONSOLE") != nullptr);
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    WebKitWebView* related = spec.own_web_process ? nullptr : shared_process_view();
    // A related view shares its web process and, with it, the web context.
    GObject* view = static_cast<GObject*>(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", w->content,
                               "settings", settings, "website-policies", policies, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->content,
                               "settings", settings, "website-policies", policies, nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    w->view = WEBKIT_WEB_VIEW(view);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->gtk = win;
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), spec.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), spec.focused && spec.focusable);
    gtk_window_set_accept_focus(GTK_WINDOW(win), spec.focusable);
    if (spec.dark_theme) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    const int width = static_cast<int>(spec.size.width + 0.5), height = static_cast<int>(spec.size.height + 0.5);
    if (spec.resizable) {
      gtk_window_set_default_size(GTK_WINDOW(win), width, height);
    } else {
      gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    }
    if (spec.min_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(spec.min_size->width + 0.5);
      hints.min_height = static_cast<int>(spec.min_size->height + 0.5);
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    } else if (spec.background) {
      GdkRGBA bg{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
                 spec.background->a / 255.0};
      webkit_web_view_set_background_color(w->view, &bg);
    }
    if (spec.centered) {
      gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    } else if (spec.position) {
      gtk_window_move(GTK_WINDOW(win), static_cast<int>(spec.position->x), static_cast<int>(spec.position->y));
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

    Window* raw = w.get();
    g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), raw);
    g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_destroy), raw);
    g_signal_connect(win, "configure-event", G_CALLBACK(&Impl::on_configure), raw);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), raw);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), raw);
    g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(&Impl::on_motion), raw);
    g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_release), raw);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_process_gone), raw);
    windows.push_back(std::move(w));

    webkit_web_view_load_uri(raw->view, page_uri(spec.page).c_str());
    if (spec.visible) {
      gtk_widget_show_all(win);
      if (spec.focused) gtk_widget_grab_focus(GTK_WIDGET(raw->view));
    } else {
      gtk_widget_show(GTK_WIDGET(raw->view));
    }
    return {};
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    RunEvent ev = run_event_of(RunEvent::Kind::WindowCloseRequested, w->label);
    w->owner->run_event(ev);
    return FALSE;  // closing itself is never prevented
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->owner;
    const std::string label = w->label;
    // WebKit may hold the view past its window; no late signal may reach the freed record.
    g_signal_handlers_disconnect_by_data(w->content, impl);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->gtk, w);
    g_object_unref(w->content);
    for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
      if (it->get() == w) {
        impl->windows.erase(it);
        break;
      }
    }
    RunEvent ev = run_event_of(RunEvent::Kind::WindowDestroyed, label);
    impl->run_event(ev);
    if (impl->windows.empty() && !impl->quitting) {
      RunEvent exit = run_event_of(RunEvent::Kind::ExitRequested);
      impl->run_event(exit);
      if (!exit.prevent_exit) impl->quit(0);
    }
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    if (!w->last_position || w->last_position->first != x || w->last_position->second != y) {
      w->last_position = std::pair{x, y};
      const int scale = gtk_widget_get_scale_factor(widget);
      w->owner->deliver_event("host://move", {{"x", x * scale}, {"y", y * scale}});
    }
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = uri_c ? uri_c : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_page(uri) || w->allow_foreign_load)) {
      w->allow_foreign_load = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
      auto opened = w->owner->config.open_external ? w->owner->config.open_external(uri) : spawn_xdg_open(uri);
      if (!opened) LOG_WARN("Could not open {}: {}", uri, opened.error());
    } else {
      LOG_WARN("Refused navigation of window '{}' to {}", w->label, uri);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
    if (event == WEBKIT_LOAD_FINISHED) w->loaded = true;
  }

  static void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    LOG_ERROR("Web process of window '{}' ended ({}); reloading the page", w->label, static_cast<int>(reason));
    webkit_web_view_load_uri(w->view, page_uri(w->spec.page).c_str());
  }

  void quit(int code) {
    if (quitting) return;
    quitting = true;
    exit_code = code;
    gtk_main_quit();
  }

  void run_event(RunEvent& ev) {
    if (!config.on_run_event) return;
    try {
      config.on_run_event(*self, ev);
    } catch (const std::exception& e) {
      LOG_ERROR("run-event handler failed: {}", e.what());
    }
  }

  // ---------------------------------------------------------------- drag
  Status start_dragging(std::string_view label) override {
    Window* w = find(label);
    if (!w) return missing(label);
    GdkWindow* gdk = gtk_widget_get_window(w->gtk);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gdk || !pointer) return {};
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gdk, nullptr, &mask);
    // The press may already be over by the time the page's request arrives.
    if (!(mask & GDK_BUTTON1_MASK)) return {};
    int rx = 0, ry = 0;
    gdk_device_get_position(pointer, nullptr, &rx, &ry);
    w->dragging = true;
    w->drag_root_x = rx;
    w->drag_root_y = ry;
    gtk_window_get_position(GTK_WINDOW(w->gtk), &w->drag_win_x, &w->drag_win_y);
    return {};
  }

  // GTK's own move-drag would take the pointer grab and the page would never see the
  // button go up, so the window follows the pointer here while the page keeps its events.
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->dragging) return FALSE;
    if (!(event->state & GDK_BUTTON1_MASK)) {
      w->dragging = false;
      return FALSE;
    }
    gtk_window_move(GTK_WINDOW(w->gtk), w->drag_win_x + static_cast<int>(event->x_root - w->drag_root_x),
                    w->drag_win_y + static_cast<int>(event->y_root - w->drag_root_y));
    return FALSE;
  }

  static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->button == 1) w->dragging = false;
    return FALSE;
  }

  Status toggle_maximize(std::string_view label) override {
    Window* w = find(label);
    if (!w) return missing(label);
    if (gtk_window_is_maximized(GTK_WINDOW(w->gtk))) gtk_window_unmaximize(GTK_WINDOW(w->gtk));
    else gtk_window_maximize(GTK_WINDOW(w->gtk));
    return {};
  }

  Status set_size(std::string_view label, LogicalSize size) override {
    Window* w = find(label);
    if (!w) return missing(label);
    const int width = static_cast<int>(size.width + 0.5), height = static_cast<int>(size.height + 0.5);
    if (!w->spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    gtk_window_resize(GTK_WINDOW(w->gtk), width, height);
    if (gtk_widget_get_mapped(w->gtk)) w->pending_size = std::pair{width, height};
    return {};
  }

  Status set_focus(std::string_view label) override {
    Window* w = find(label);
    if (!w) return missing(label);
    gtk_window_present_with_time(GTK_WINDOW(w->gtk), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
  }

  // ---------------------------------------------------------------- bridge
  // A page call's reply and the script context of its answer, referenced while held.
  struct HeldReply {
    HeldReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~HeldReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  static gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find_by_content(content);
    if (!w) return FALSE;
    char* text = jsc_value_to_string(value);
    const std::string message = text ? text : "";
    g_free(text);
    const char* uri = webkit_web_view_get_uri(w->view);
    Sender sender{w->label, uri ? uri : ""};

    // The reply and its script context stay alive until the answer goes out, which for
    // the asynchronous commands is later, from the main thread. The worker that answers may
    // drop the last reference; they are released on the main thread all the same.
    auto held = share_released_on_main(
        std::make_unique<HeldReply>(reply, jsc_value_get_context(value)),
        MainThread{[impl] { return std::this_thread::get_id() == impl->main_thread; },
                   [impl](std::function<void()> task) { impl->post(std::move(task)); }});
    Responder responder([impl, held](std::string envelope) {
      auto send = [held, envelope = std::move(envelope)] {
        GObjectPtr<JSCValue> answer(jsc_value_new_string(held->context, envelope.c_str()));
        webkit_script_message_reply_return_value(held->reply, answer.get());
      };
      if (std::this_thread::get_id() == impl->main_thread) send();
      else impl->post(std::move(send));
    });
    impl->bridge->handle(message, sender, responder);
    return TRUE;
  }

  void deliver_event(std::string_view name, const nlohmann::ordered_json& payload) {
    std::vector<std::function<void(const nlohmann::ordered_json&)>> natives;
    {
      std::lock_guard l(listeners_mu);
      for (auto& [id, entry] : listeners)
        if (entry.first == name) natives.push_back(entry.second);
    }
    for (auto& fn : natives) {
      try {
        fn(payload);
      } catch (const std::exception& e) {
        LOG_ERROR("listener of {} failed: {}", name, e.what());
      }
    }
    const std::string text = event_payload_text(payload);
    if (std::ranges::find(config.retained_events, name) != config.retained_events.end()) {
      retained.insert_or_assign(std::string(name), text);
    }
    for (auto& w : windows) {
      const char* uri = webkit_web_view_get_uri(w->view);
      if (!bridge->may_receive_events(Sender{w->label, uri ? uri : ""})) continue;
      deliver_to(*w, name, text);
    }
  }

  static void deliver_to(const Window& w, std::string_view name, const std::string& text) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(std::string(name).c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
    call_in_page(w.view, "if (globalThis.__tavrineDeliver) __tavrineDeliver(name, payload);",
                 g_variant_builder_end(&args), kBridgeWorld);
  }

  // Runs on the main thread, like deliver_event: whatever is sent later follows this.
  void replay_retained(std::string_view name, const Sender& sender) {
    const auto latest = retained.find(name);
    Window* w = find(sender.window_label);
    if (latest != retained.end() && w) deliver_to(*w, name, latest->second);
  }

  // ---------------------------------------------------------------- asset scheme
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string path = normalize_request_path(webkit_uri_scheme_request_get_path(request));
    auto asset = impl->config.context->assets.load(path);
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = asset->bytes.size();
    GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string type = asset->mime_type;
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---------------------------------------------------------------- tray
  GtkWidget* build_menu(Tray& tray, const std::vector<TrayMenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.id.empty()) {
        gtk_widget_set_sensitive(entry, item.enabled);
        g_object_set_data_full(G_OBJECT(entry), "tavrine-id", g_strdup(item.id.c_str()), g_free);
        g_object_set_data_full(G_OBJECT(entry), "tavrine-tray", g_strdup(tray.spec.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(&Impl::on_tray_item), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  static void on_tray_item(GtkMenuItem* entry, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tavrine-id"));
    const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tavrine-tray"));
    auto it = impl->trays.find(tray_id ? tray_id : "");
    if (!id || it == impl->trays.end() || !it->second.spec.on_menu) return;
    auto handler = it->second.spec.on_menu;
    try {
      handler(id);
    } catch (const std::exception& e) {
      LOG_ERROR("tray menu handler failed: {}", e.what());
    }
  }

  Status create_tray(TraySpec spec) {
    if (spec.id.empty()) return Err("a tray icon needs an id");
    if (trays.count(spec.id)) return Err("a tray icon with id '" + spec.id + "' already exists");
    // The indicator names its icon from a folder of images; ours is written to the private
    // runtime folder.
    const auto dir = paths::runtime_dir();
    if (auto ok = fs::ensure_private_dir(dir); !ok) return ok;
    const std::string icon_name = "tavrine-tray-" + spec.id;
    if (auto ok = fs::atomic_write(dir / (icon_name + ".png"), spec.icon_png, 0600); !ok) return ok;
    Tray tray;
    tray.spec = std::move(spec);
    tray.indicator = app_indicator_new_with_path(("tavrine-" + tray.spec.id).c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!tray.indicator) return Err("cannot create the tray icon");
    app_indicator_set_title(tray.indicator, tray.spec.title.c_str());
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
    auto [it, _] = trays.emplace(tray.spec.id, std::move(tray));
    it->second.menu = build_menu(it->second, it->second.spec.menu);
    app_indicator_set_menu(it->second.indicator, GTK_MENU(it->second.menu));
    LOG_INFO("Tray icon '{}' created", it->first);
    return {};
  }

  Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> items) {
    auto it = trays.find(id);
    if (it == trays.end()) return Err("no tray icon with id '" + std::string(id) + "'");
    it->second.spec.menu = std::move(items);
    it->second.menu = build_menu(it->second, it->second.spec.menu);
    app_indicator_set_menu(it->second.indicator, GTK_MENU(it->second.menu));
    return {};
  }

  Status set_tray_title(std::string_view id, std::string_view title) {
    auto it = trays.find(id);
    if (it == trays.end()) return Err("no tray icon with id '" + std::string(id) + "'");
    it->second.spec.title = std::string(title);
    app_indicator_set_title(it->second.indicator, it->second.spec.title.c_str());
    return {};
  }
};

// ------------------------------------------------------------------ GtkAppHandle

void set_rendering_environment() {
  // Software rendering settings that keep transparent windows correct at the lowest
  // memory cost measured here; a value already in the environment wins (and is then only
  // read, which is safe beside other threads).
  g_setenv("WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "1", FALSE);
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Without a GPU, the compositor's frames are a few textured quads on small windows: one
  // rasterizer thread of the software GL does them, where one per core only adds wake-ups
  // (about a tenth of the recording pill's cost). GPU drivers ignore it.
  g_setenv("LP_NUM_THREADS", "1", FALSE);
}

GtkAppHandle::GtkAppHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

GtkAppHandle::~GtkAppHandle() {
  impl_->shortcuts.reset();
  for (auto& [id, tray] : impl_->trays) g_object_unref(tray.indicator);
}

Result<std::unique_ptr<GtkAppHandle>> GtkAppHandle::create(ShellConfig config) {
  if (!config.context) return Err("the shell needs the packaged context");
  if (config.start_logging) {
    std::vector<std::shared_ptr<log::Sink>> sinks{log::make_stderr_sink()};
    auto file = log::make_file_sink(paths::log_file());
    if (file) sinks.push_back(*file);
    log::start(std::move(sinks), log::Level::Info);
    if (!file) LOG_WARN("Logging to standard error only: {}", file.error());
  }
  set_rendering_environment();
  g_set_prgname("tavrine");
  if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->main_thread = std::this_thread::get_id();

  const RgbaImage& icon = impl->config.context->default_window_icon;
  if (icon.pixels) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  impl->context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  const std::string scheme(kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::on_asset_request, impl.get(), nullptr);

  auto handle = std::unique_ptr<GtkAppHandle>(new GtkAppHandle(std::move(impl)));
  Impl* raw = handle->impl_.get();
  handle->impl_->bridge = std::make_unique<Bridge>(*raw->config.context, raw->config.commands, *raw, handle.get());
  handle->impl_->bridge->on_listen(
      [raw](std::string_view event, const Sender& sender) { raw->replay_retained(event, sender); });
  return handle;
}

int GtkAppHandle::run() {
  start();
  gtk_main();
  return impl_->exit_code;
}

void GtkAppHandle::start() {
  Impl& impl = *impl_;
  impl.post([this, &impl] {
    if (impl.config.setup) {
      Status ok;
      try {
        ok = impl.config.setup(*this);
      } catch (const std::exception& e) {
        ok = Err(e.what());
      }
      if (!ok) {
        // Threads that setup started are still running: ending through std::exit would tear
        // down the statics under them. The crash hook reports, then the process leaves as is.
        const std::string what = "Failed to setup app: " + ok.error();
        LOG_ERROR("{}", what);
        log::flush();
        report_panic(what, fmt::format("{}:{}", __FILE__, __LINE__));
        ::_exit(1);
      }
    }
    RunEvent ready = run_event_of(RunEvent::Kind::Ready);
    impl.run_event(ready);
    auto links = links_in_args(impl.config.args, impl.config.context->deep_link_schemes.front());
    if (!links.empty()) impl.deliver_event("host://open-url", links);
  });
  if (impl.config.on_exit_signal) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      auto& entry = impl.exit_signals.emplace_back(std::make_unique<Impl::ExitSignal>(Impl::ExitSignal{&impl, sig}));
      g_unix_signal_add(
          sig,
          +[](gpointer data) -> gboolean {
            auto* e = static_cast<Impl::ExitSignal*>(data);
            e->impl->config.on_exit_signal(e->signal);
            return G_SOURCE_CONTINUE;
          },
          entry.get());
    }
  }
  if (impl.config.instance) {
    auto serving = impl.config.instance->serve([this](InstanceMessage message) {
      run_on_main([this, message = std::move(message)] {
        if (message.reopen()) {
          RunEvent ev = run_event_of(RunEvent::Kind::Reopen);
          impl_->run_event(ev);
        } else {
          impl_->deliver_event("host://open-url", message.urls);
        }
      });
    });
    if (!serving) LOG_ERROR("Second launches cannot reach this process: {}", serving.error());
  }
}

void GtkAppHandle::run_on_main(std::function<void()> task) { impl_->post(std::move(task)); }

bool GtkAppHandle::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

Status GtkAppHandle::create_window(const WindowSpec& spec) {
  return impl_->on_main([&]() -> Status { return impl_->create(spec); });
}

bool GtkAppHandle::has_window(std::string_view label) {
  return impl_->on_main([&] { return impl_->find(label) != nullptr; });
}

Status GtkAppHandle::show_window(std::string_view label) {
  return impl_->on_main([&]() -> Status {
    auto* w = impl_->find(label);
    if (!w) return Impl::missing(label);
    gtk_widget_show_all(w->gtk);
    return {};
  });
}

Status GtkAppHandle::focus_window(std::string_view label) {
  return impl_->on_main([&]() -> Status { return impl_->set_focus(label); });
}

Status GtkAppHandle::close_window(std::string_view label) {
  return impl_->on_main([&]() -> Status {
    auto* w = impl_->find(label);
    if (!w) return Impl::missing(label);
    RunEvent ev = run_event_of(RunEvent::Kind::WindowCloseRequested, w->label);
    impl_->run_event(ev);
    gtk_widget_destroy(w->gtk);
    return {};
  });
}

Status GtkAppHandle::set_window_size(std::string_view label, LogicalSize size) {
  return impl_->on_main([&]() -> Status { return impl_->set_size(label, size); });
}

Status GtkAppHandle::set_window_position(std::string_view label, LogicalPosition position) {
  return impl_->on_main([&]() -> Status {
    auto* w = impl_->find(label);
    if (!w) return Impl::missing(label);
    const int x = static_cast<int>(position.x), y = static_cast<int>(position.y);
    GdkWindow* gdk = gtk_widget_get_window(w->gtk);
    const auto size = std::exchange(w->pending_size, std::nullopt);
    if (size && gdk && gtk_widget_get_mapped(w->gtk)) {
      // A shown window moves at once but takes a new size only at GTK's next layout. Sent
      // as one request, the pointer never meets the window in between (moved, old size),
      // which would give the page a stray leave and enter. A fixed-size window's hints
      // still name the old size until that layout, and a window manager holds a request
      // to them, so they go first.
      if (!w->spec.resizable) {
        GdkGeometry hints{};
        hints.min_width = hints.max_width = size->first;
        hints.min_height = hints.max_height = size->second;
        gdk_window_set_geometry_hints(gdk, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      }
      gdk_window_move_resize(gdk, x, y, size->first, size->second);
      return {};
    }
    gtk_window_move(GTK_WINDOW(w->gtk), x, y);
    return {};
  });
}

Status GtkAppHandle::set_always_on_top(std::string_view label, bool on_top) {
  return impl_->on_main([&]() -> Status {
    auto* w = impl_->find(label);
    if (!w) return Impl::missing(label);
    gtk_window_set_keep_above(GTK_WINDOW(w->gtk), on_top);
    return {};
  });
}

Result<WindowGeometry> GtkAppHandle::window_geometry(std::string_view label) {
  return impl_->on_main([&]() -> Result<WindowGeometry> {
    auto* w = impl_->find(label);
    if (!w) return Err("no window labelled '" + std::string(label) + "'");
    const int scale = gtk_widget_get_scale_factor(w->gtk);
    WindowGeometry g;
    g.scale_factor = scale;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w->gtk), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->gtk), &width, &height);
    g.inner_size = {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
    g.outer_position = {x * scale, y * scale};
    g.outer_size = g.inner_size;
    if (GdkWindow* gdk = gtk_widget_get_window(w->gtk)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      g.outer_position = {frame.x * scale, frame.y * scale};
      g.outer_size = {static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
    }
    return g;
  });
}

namespace {
Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.scale_factor = scale;
  out.position = {geo.x * scale, geo.y * scale};
  out.size = {static_cast<std::uint32_t>(geo.width * scale), static_cast<std::uint32_t>(geo.height * scale)};
  out.work_area_position = {work.x * scale, work.y * scale};
  out.work_area_size = {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)};
  return out;
}
}  // namespace

std::vector<Monitor> GtkAppHandle::monitors() {
  return impl_->on_main([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    return out;
  });
}

std::optional<Monitor> GtkAppHandle::primary_monitor() {
  return impl_->on_main([]() -> std::optional<Monitor> {
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!m) return std::nullopt;
    return monitor_of(m);
  });
}

std::optional<LogicalPosition> GtkAppHandle::pointer_position() {
  return impl_->on_main([]() -> std::optional<LogicalPosition> {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
  });
}

void GtkAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->post([impl = impl_.get(), name = std::string(event), payload] { impl->deliver_event(name, payload); });
}

ListenerId GtkAppHandle::listen(std::string event, std::function<void(const nlohmann::ordered_json&)> handler) {
  std::lock_guard l(impl_->listeners_mu);
  ListenerId id = impl_->next_listener++;
  impl_->listeners[id] = {std::move(event), std::move(handler)};
  return id;
}

void GtkAppHandle::unlisten(ListenerId id) {
  std::lock_guard l(impl_->listeners_mu);
  impl_->listeners.erase(id);
}

Status GtkAppHandle::create_tray(TraySpec spec) {
  return impl_->on_main([&]() -> Status { return impl_->create_tray(std::move(spec)); });
}

Status GtkAppHandle::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  return impl_->on_main([&]() -> Status { return impl_->set_tray_menu(id, std::move(menu)); });
}

Status GtkAppHandle::set_tray_title(std::string_view id, std::string_view title) {
  return impl_->on_main([&]() -> Status { return impl_->set_tray_title(id, title); });
}

Status GtkAppHandle::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
  // The key threads register the fallback; the shortcut table belongs to the main thread.
  return impl_->on_main([&]() -> Status {
    if (!impl_->shortcuts) {
      impl_->shortcuts = std::make_unique<X11Shortcuts>([impl = impl_.get()](std::function<void()> task) {
        impl->post(std::move(task));
      });
    }
    return impl_->shortcuts->add(accelerator, std::move(handler));
  });
}

Status GtkAppHandle::enable_autostart() { return enable_autostart_at(autostart_entry_path(), launcher_path()); }
Status GtkAppHandle::disable_autostart() { return disable_autostart_at(autostart_entry_path()); }
Result<bool> GtkAppHandle::autostart_enabled() { return autostart_enabled_at(autostart_entry_path()); }

Status GtkAppHandle::restart() {
  impl_->on_main([&] {
    RunEvent ev = run_event_of(RunEvent::Kind::ExitRequested);
    ev.restart = true;
    impl_->run_event(ev);  // a restart is not held back by the handler
  });
  return exec_launcher(restart_args(impl_->config.args, impl_->config.context->deep_link_schemes.front()));
}

// ------------------------------------------------------------------ test hooks

void GtkAppHandle::evaluate_for_test(std::string_view label, std::string script,
                                     std::function<void(Result<std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(Err("no window"));
    return;
  }
  auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> fn(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "evaluation failed";
          g_clear_error(&error);
          (*fn)(Err(text));
          return;
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*fn)(out);
      },
      cb);
}

Status GtkAppHandle::load_foreign_for_test(std::string_view label, std::string html, std::string base_uri) {
  auto* w = impl_->find(label);
  if (!w) return Impl::missing(label);
  w->allow_foreign_load = true;
  w->loaded = false;
  webkit_web_view_load_html(w->view, html.c_str(), base_uri.c_str());
  return {};
}

std::string GtkAppHandle::page_uri_for_test(std::string_view label) {
  auto* w = impl_->find(label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  return uri ? uri : "";
}

bool GtkAppHandle::page_loaded_for_test(std::string_view label) {
  auto* w = impl_->find(label);
  return w && w->loaded;
}

std::vector<TrayMenuItem> GtkAppHandle::tray_menu_for_test(std::string_view id) {
  std::vector<TrayMenuItem> out;
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return out;
  GtkMenu* menu = app_indicator_get_menu(it->second.indicator);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* entry = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(entry)) {
      out.push_back(TrayMenuItem::separator());
      continue;
    }
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tavrine-id"));
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(entry));
    out.push_back({item_id ? item_id : "", text ? text : "", static_cast<bool>(gtk_widget_get_sensitive(entry))});
  }
  g_list_free(children);
  return out;
}

bool GtkAppHandle::activate_tray_item_for_test(std::string_view id, std::string_view item_id) {
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return false;
  GtkMenu* menu = app_indicator_get_menu(it->second.indicator);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  bool found = false;
  for (GList* c = children; c && !found; c = c->next) {
    const char* eid = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "tavrine-id"));
    if (eid && item_id == eid) {
      gtk_menu_item_activate(GTK_MENU_ITEM(c->data));
      found = true;
    }
  }
  g_list_free(children);
  return found;
}

unsigned long GtkAppHandle::x11_window_for_test(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w || !gtk_widget_get_window(w->gtk)) return 0;
  return GDK_WINDOW_XID(gtk_widget_get_window(w->gtk));
}

void GtkAppHandle::snapshot_for_test(std::string_view label, std::function<void(Result<PageSnapshot>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(Err("no window"));
    return;
  }
  auto* cb = new std::function<void(Result<PageSnapshot>)>(std::move(done));
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<PageSnapshot>)>> fn(
            static_cast<std::function<void(Result<PageSnapshot>)>*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string text = error ? error->message : "snapshot failed";
          g_clear_error(&error);
          (*fn)(Err(text));
          return;
        }
        cairo_surface_flush(surface);
        PageSnapshot shot;
        shot.width = cairo_image_surface_get_width(surface);
        shot.height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data_in = cairo_image_surface_get_data(surface);
        if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 || !data_in) {
          cairo_surface_destroy(surface);
          (*fn)(Err("snapshot is not an ARGB image"));
          return;
        }
        shot.rgba.resize(static_cast<std::size_t>(shot.width) * shot.height * 4);
        // Cairo keeps premultiplied native-endian ARGB words.
        for (int y = 0; y < shot.height; ++y) {
          const auto* row = reinterpret_cast<const std::uint32_t*>(data_in + static_cast<std::size_t>(y) * stride);
          for (int x = 0; x < shot.width; ++x) {
            const std::uint32_t px = row[x];
            const unsigned a = px >> 24;
            auto unmul = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
            std::uint8_t* out = &shot.rgba[(static_cast<std::size_t>(y) * shot.width + x) * 4];
            out[0] = static_cast<std::uint8_t>(unmul((px >> 16) & 0xff));
            out[1] = static_cast<std::uint8_t>(unmul((px >> 8) & 0xff));
            out[2] = static_cast<std::uint8_t>(unmul(px & 0xff));
            out[3] = static_cast<std::uint8_t>(a);
          }
        }
        cairo_surface_destroy(surface);
        (*fn)(std::move(shot));
      },
      cb);
}

}  // namespace tavrine::shell
