// The web views of the windows: their bridge scripts and messages, the navigation rules,
// event delivery, the page asset scheme, and the page test hooks.
#include <algorithm>

#include "base/log.h"
#include "shell/bridge_protocol.h"
#include "shell/linux/gtk_app_impl.h"
#include "shell/linux/page_call.h"
#include "shell/main_thread_release.h"

namespace tavrine::shell {
namespace {

bool is_external_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// The URL is an argument of its own and no shell is involved, so characters such as & or ; in it
// have no special meaning. Success means only that xdg-open was started, not that it opened the
// link.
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

// A page call's reply and the script context of its answer, referenced while held.
struct HeldReply {
  // Takes references of its own, because the message handler may return long before the answer is
  // sent.
  HeldReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~HeldReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // The destructor gives back exactly one reference of each kind, so a copy would release them
  // twice. Sharing goes through the shared pointer made in on_message.
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

// Adds the leading slash when it is missing: "a.html" and "/a.html" both end in
// "://localhost/a.html", and an empty page gives "://localhost/".
std::string page_uri(std::string_view page) {
  std::string path(page);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return std::string(kAssetScheme) + "://localhost" + path;
}

// Picks the first window, in creation order, that does not ask for its own process. The test of
// `view` passes over a window whose web view is not built yet. Null tells make_web_view to start
// from the web context instead.
WebKitWebView* GtkAppHandle::Impl::shared_process_view() {
  for (auto& w : windows)
    if (!w->spec.own_web_process && w->view) return w->view;
  return nullptr;
}

// The content manager is filled before the view is created with it, so the scripts and the message
// handler are in place before any page loads. This function does not start the load itself.
void GtkAppHandle::Impl::make_web_view(Window& w) {
  w.content = webkit_user_content_manager_new();
  // The null world is the page's own, where the host script runs. The relay script runs in
  // kBridgeWorld, which sees the same DOM but has separate script globals.
  for (const auto& [source, world] :
       {std::pair{&config.context->host_script, static_cast<const char*>(nullptr)},
        std::pair{&config.context->relay_script, kBridgeWorld}}) {
    // The allow list and the top-frame setting keep both scripts out of foreign documents and out
    // of frames inside a page.
    const char* allow[] = {"tavrine-asset://*/*", nullptr};
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
              : webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w.content, script);
    webkit_user_script_unref(script);
  }
  // Registered for kBridgeWorld only, so scripts in the page's own world do not get this message
  // handler; their calls have to pass through the relay.
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kChannel, kBridgeWorld);
  // The signal detail after the double colon must equal kChannel, or no message reaches
  // on_message.
  g_signal_connect(w.content, "script-message-with-reply-received::tavrine", G_CALLBACK(&Impl::on_message), this);

  WebKitSettings* settings = webkit_settings_new();
  // Only the presence of the variable counts, here and on the next line: even a value of "0"
  // switches the setting on.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("TAVRINE_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("TAVRINE_PAGE_CONSOLE") != nullptr);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitWebView* related = w.spec.own_web_process ? nullptr : shared_process_view();
  // A related view shares its web process and, with it, the web context.
  GObject* view = static_cast<GObject*>(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", w.content,
                             "settings", settings, "website-policies", policies, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w.content,
                             "settings", settings, "website-policies", policies, nullptr));
  // The view holds its own references to both objects, so ours can go.
  g_object_unref(settings);
  g_object_unref(policies);
  w.view = WEBKIT_WEB_VIEW(view);
}

// The handlers receive the address of the Window, which must therefore stay put while the view
// lives. `windows` holds unique_ptrs, so growing the vector does not move a Window.
void GtkAppHandle::Impl::connect_web_view(Window& w) {
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(&Impl::on_process_gone), &w);
}

gboolean GtkAppHandle::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Other decisions, such as those about a response, carry no navigation action, so the cast below
  // would not fit them. FALSE leaves them to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_c ? uri_c : "";
  // A request for a new window never gets through here, not even for one of our own pages. The
  // foreign-load permission is good for one navigation and is used up by the first one accepted.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_page(uri) || w->allow_foreign_load)) {
    w->allow_foreign_load = false;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The link must come from a user gesture, so a page script cannot open the browser by itself.
  // Everything else is refused and logged.
  if (is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    auto opened = w->owner->config.open_external ? w->owner->config.open_external(uri) : spawn_xdg_open(uri);
    if (!opened) LOG_WARN("Could not open {}: {}", uri, opened.error());
  } else {
    LOG_WARN("Refused navigation of window '{}' to {}", w->label, uri);
  }
  return TRUE;
}

void GtkAppHandle::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
  // A new document: whatever the old one listened to is gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) w->page_listens.clear();
  // WebKit reports this stage after a failed load too, so `loaded` means that loading has ended,
  // not that it succeeded.
  if (event == WEBKIT_LOAD_FINISHED) w->loaded = true;
}

void GtkAppHandle::Impl::on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  LOG_ERROR("Web process of window '{}' ended ({}); reloading the page", w->label, static_cast<int>(reason));
  // Loads the window's configured page, not the address it was showing when the process ended.
  webkit_web_view_load_uri(w->view, page_uri(w->spec.page).c_str());
}

gboolean GtkAppHandle::Impl::on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The handler is connected with the Impl, so the window is found through the content manager, of
  // which each window has its own.
  Window* w = impl->find_by_content(content);
  if (!w) return FALSE;
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  const char* uri = webkit_web_view_get_uri(w->view);
  // Label and address are taken from the view, not from the message, so the page's script cannot
  // choose which sender the bridge sees.
  Sender sender{w->label, uri ? uri : ""};

  // The reply and its script context stay alive until the answer goes out, which for
  // the asynchronous commands is later, from the main thread. The worker that answers may
  // drop the last reference; they are released on the main thread all the same.
  auto held = share_released_on_main(
      std::make_unique<HeldReply>(reply, jsc_value_get_context(value)),
      MainThread{[impl] { return std::this_thread::get_id() == impl->main_thread; },
                 [impl](std::function<void()> task) { impl->post(std::move(task)); }});
  // The closure shares ownership of `held`, so the reply lives as long as a copy of the responder
  // or a posted answer does. `impl` is a bare pointer and has to outlive them.
  Responder responder([impl, held](std::string envelope) {
    auto send = [held, envelope = std::move(envelope)] {
      GObjectPtr<JSCValue> answer(jsc_value_new_string(held->context, envelope.c_str()));
      webkit_script_message_reply_return_value(held->reply, answer.get());
    };
    // WebKit objects are touched on the main thread only: an answer given there goes out at once,
    // and one from a worker is queued.
    if (std::this_thread::get_id() == impl->main_thread) send();
    else impl->post(std::move(send));
  });
  impl->bridge->handle(message, sender, responder);
  // TRUE tells WebKit that the reply is taken care of, even if the answer comes later.
  return TRUE;
}

void GtkAppHandle::Impl::deliver_event(std::string_view name, const nlohmann::ordered_json& payload) {
  // The handlers are copied under the lock and called after it is released, so a handler can take
  // listeners_mu itself without deadlock. In return, a listener removed during this round may
  // still be called once.
  std::vector<std::function<void(const nlohmann::ordered_json&)>> natives;
  {
    std::lock_guard l(listeners_mu);
    for (auto& [id, entry] : listeners)
      if (entry.first == name) natives.push_back(entry.second);
  }
  for (auto& fn : natives) {
    // One failing listener must not keep the event from the others or from the pages.
    try {
      fn(payload);
    } catch (const std::exception& e) {
      LOG_ERROR("listener of {} failed: {}", name, e.what());
    }
  }
  const std::string text = event_payload_text(payload);
  // Stored even if no window can receive it now; page_listens hands it to a page that subscribes
  // later.
  if (std::ranges::find(config.retained_events, name) != config.retained_events.end()) {
    retained.insert_or_assign(std::string(name), text);
  }
  for (auto& w : windows) {
    // The address is read anew for each event, because what a page may receive is judged by where
    // its view is now.
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!bridge->may_receive_events(Sender{w->label, uri ? uri : ""})) continue;
    deliver_to(*w, name, text);
  }
}

// Name and payload travel as arguments, not as part of the script text, so quotes in them need no
// escaping. The payload arrives as JSON text. The check in the script makes the call do nothing in
// a document where the relay has not defined its function.
void GtkAppHandle::Impl::deliver_to(const Window& w, std::string_view name, const std::string& text) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(std::string(name).c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
  call_in_page(w.view, "if (globalThis.__tavrineDeliver) __tavrineDeliver(name, payload);",
               g_variant_builder_end(&args), kBridgeWorld);
}

// Runs on the main thread, like deliver_event: whatever is sent later follows this.
void GtkAppHandle::Impl::page_listens(std::string_view name, const Sender& sender) {
  Window* w = find(sender.window_label);
  if (!w) return;
  w->page_listens.emplace(name);
  // The retained payload stays stored and goes out again on every subscription, whereas a held
  // event is sent once and then removed. If a name has both, the retained one goes first.
  if (const auto latest = retained.find(name); latest != retained.end()) deliver_to(*w, name, latest->second);
  if (auto held = w->held_events.find(name); held != w->held_events.end()) {
    const std::string text = std::move(held->second);
    w->held_events.erase(held);
    deliver_to(*w, name, text);
  }
}

void GtkAppHandle::Impl::emit_to_listening_page(std::string_view label, std::string_view name,
                                                const nlohmann::ordered_json& payload) {
  Window* w = find(label);
  if (!w) {
    LOG_WARN("No window '{}' for the event {}", label, name);
    return;
  }
  // Unlike deliver_event, this reaches neither native listeners nor other windows.
  std::string text = event_payload_text(payload);
  const char* uri = webkit_web_view_get_uri(w->view);
  if (w->page_listens.contains(name) && bridge->may_receive_events(Sender{w->label, uri ? uri : ""})) {
    deliver_to(*w, name, text);
  } else {
    // Only the newest payload per name is kept: if 1 and then 2 are emitted before the page
    // listens, it receives just 2.
    w->held_events.insert_or_assign(std::string(name), std::move(text));
  }
}

void GtkAppHandle::Impl::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The normalized path is used both for loading and for the comparison below, which tells an
  // exact hit from a fallback.
  const std::string path = normalize_request_path(webkit_uri_scheme_request_get_path(request));
  auto asset = impl->config.context->assets.load(path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (asset->mime_type == "text/html") {
    // Which page each window really shows: a request that falls back gets the pill page.
    const Window* w = impl->find_by_view(webkit_uri_scheme_request_get_web_view(request));
    const std::string label = w ? w->label : "?";
    if (asset->path == path) LOG_INFO("Window '{}' shows {}", label, path);
    else LOG_WARN("Window '{}' shows {} in place of {}, which is not packed", label, asset->path, path);
  }
  const gsize size = asset->bytes.size();
  // g_bytes_new copies the data, so the stream does not depend on `asset`, which is gone when this
  // function returns.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string type = asset->mime_type;
  // Text types and JSON are declared as UTF-8: "text/html" becomes "text/html; charset=utf-8",
  // while "image/png" stays as it is.
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkAppHandle::evaluate_for_test(std::string_view label, std::string script,
                                     std::function<void(Result<std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(Err("no window"));
    return;
  }
  // The call finishes after this function has returned, so the callback moves to the heap. The
  // completion lambda captures nothing, as a C callback requires, and takes ownership back through
  // its data pointer.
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
        // JSON has no undefined, so a script that returns nothing yields "null", as does a value
        // that cannot be written as JSON.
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
  // The permission must be set before the load starts, because on_decide_policy checks it.
  // Clearing `loaded` here keeps a test that polls at once from seeing the previous page's state.
  w->allow_foreign_load = true;
  w->loaded = false;
  webkit_web_view_load_html(w->view, html.c_str(), base_uri.c_str());
  return {};
}

// An unknown window and a view without an address both give an empty string.
std::string GtkAppHandle::page_uri_for_test(std::string_view label) {
  auto* w = impl_->find(label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  return uri ? uri : "";
}

bool GtkAppHandle::page_loaded_for_test(std::string_view label) {
  auto* w = impl_->find(label);
  return w && w->loaded;
}

void GtkAppHandle::snapshot_for_test(std::string_view label, std::function<void(Result<PageSnapshot>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(Err("no window"));
    return;
  }
  // As in evaluate_for_test, the heap copy belongs to the completion lambda, which frees it on
  // every path.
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
        // Cairo wants pending drawing finished before the pixels are read directly.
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
        // The cast comes first so that the whole product is computed as size_t and not as int.
        shot.rgba.resize(static_cast<std::size_t>(shot.width) * shot.height * 4);
        // Cairo keeps premultiplied native-endian ARGB words.
        for (int y = 0; y < shot.height; ++y) {
          // Source rows are `stride` bytes apart and may end in padding, while the output rows are
          // packed at width * 4 bytes.
          const auto* row = reinterpret_cast<const std::uint32_t*>(data_in + static_cast<std::size_t>(y) * stride);
          for (int x = 0; x < shot.width; ++x) {
            const std::uint32_t px = row[x];
            const unsigned a = px >> 24;
            // Undoes the premultiplication with rounding: for a = 128, c = 64 gives (16320 + 64) /
            // 128 = 128. Zero alpha is handled first to avoid dividing by zero, and the cap at 255
            // covers a colour larger than its alpha.
            auto unmul = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
            std::uint8_t* out = &shot.rgba[(static_cast<std::size_t>(y) * shot.width + x) * 4];
            // Shifting the whole word gives the channels on either byte order. The word 0x80402010
            // has alpha 128 and colours 64, 32 and 16, and is stored as 128, 64, 32, 128.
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
