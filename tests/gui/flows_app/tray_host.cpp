/*
 * Plays the StatusNotifier watcher on the session bus and acts as the panel that reads and clicks
 * a registered item's menu. The constructor exports the watcher object, asks for the name and
 * starts a thread that runs a private main loop. D-Bus callbacks on that thread fill the shared
 * state under one mutex and signal a condition variable, on which the constructor and
 * `wait_for_item` block. Menu reads and clicks are blocking calls made on the caller's own thread
 * and need an item that has already registered.
 */
#include "tray_host.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrine::e2e {

// `mu` guards `owned`, `lost` and `item`, which the loop thread writes and the test thread reads.
// The GLib pointers and ids are set by the constructor before the thread starts, so they are read
// without the lock.
struct FakeTrayHost::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool owned = false;
  bool lost = false;
  std::optional<TrayItem> item;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  guint object = 0, owner = 0;
  std::thread thread;

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* path = nullptr;
      // `&s` borrows the string from `params`, so it is not freed here and has to be copied before
      // the call is answered.
      g_variant_get(params, "(&s)", &path);
      std::lock_guard lock(self->mu);
      // An item may register by bus name instead of path; the default path goes with it.
      const std::string p = path ? path : "";
      // The owner is the caller's bus name, whatever the argument says. An argument of "/my/item"
      // is kept as the path, while ":1.52" gives "/StatusNotifierItem". A later registration
      // replaces the earlier one.
      self->item = TrayItem{sender, p.starts_with("/") ? p : "/StatusNotifierItem", std::chrono::steady_clock::now()};
      self->changed.notify_all();
    }
    // Unhandled methods get the same empty reply, so no caller is left waiting for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mu);
    // Owner and path are joined without a separator: ":1.7" and "/StatusNotifierItem" give
    // ":1.7/StatusNotifierItem". Before a registration the length passed below is 0, which makes
    // an empty array and not an array holding one empty string.
    const std::string name = self->item ? self->item->owner + self->item->path : "";
    const gchar* items[] = {name.c_str(), nullptr};
    return g_variant_new_strv(items, name.empty() ? 0 : 1);
  }
};

FakeTrayHost::FakeTrayHost() : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!s.conn) return;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  // Calls and name events are dispatched in the context that was the thread default here.
  g_main_context_push_thread_default(s.context);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(test::kStatusNotifierWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
  // The object is exported before the name is requested, so a program that sees the name appear
  // can call it at once. The callbacks get a raw pointer to the state, which therefore has to
  // outlive the loop thread.
  s.object = g_dbus_connection_register_object(s.conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, &s,
                                               nullptr, nullptr);
  g_dbus_node_info_unref(info);
  s.owner = g_bus_own_name_on_connection(
      s.conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<State*>(data);
        std::lock_guard lock(self->mu);
        self->owned = true;
        self->changed.notify_all();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<State*>(data);
        std::lock_guard lock(self->mu);
        self->lost = true;
        self->changed.notify_all();
      },
      &s, nullptr);
  g_main_context_pop_thread_default(s.context);
  s.thread = std::thread([&s] {
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
  std::unique_lock lock(s.mu);
  // Losing the name also ends the wait, so a bus that already has a watcher does not cost the full
  // ten seconds. The predicate covers a callback that ran before the wait began.
  s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.owned || s.lost; });
}

FakeTrayHost::~FakeTrayHost() {
  State& s = *state_;
  if (!s.conn) return;
  if (s.owner) g_bus_unown_name(s.owner);
  if (s.object) g_dbus_connection_unregister_object(s.conn, s.object);
  g_main_loop_quit(s.loop);
  // The thread uses the loop, the context and the state, so it has to end before any of them is
  // released.
  if (s.thread.joinable()) s.thread.join();
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
  g_object_unref(s.conn);
}

bool FakeTrayHost::ready() const {
  std::lock_guard lock(state_->mu);
  return state_->owned;
}

std::optional<TrayItem> FakeTrayHost::item() const {
  std::lock_guard lock(state_->mu);
  return state_->item;
}

std::optional<TrayItem> FakeTrayHost::wait_for_item(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // Returns at once if an item is already there; after `limit` without one the result is empty.
  state_->changed.wait_for(lock, limit, [&] { return state_->item.has_value(); });
  return state_->item;
}

namespace {

// A synchronous call to the item's process; no main loop is needed for it.
GVariant* call(GDBusConnection* conn, const TrayItem& item, const std::string& path, const char* iface,
               const char* method, GVariant* args, std::string& error) {
  GError* e = nullptr;
  // Waits at most 5000 ms. `error` is written only on failure, so text from a failed try stays
  // after a later success; judge by the reply.
  GVariant* reply = g_dbus_connection_call_sync(conn, item.owner.c_str(), path.c_str(), iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (e) {
    error = e->message;
    g_error_free(e);
  }
  return reply;
}

std::optional<std::string> menu_path(GDBusConnection* conn, const TrayItem& item, std::string& error) {
  GVariant* reply = call(conn, item, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), error);
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  // `Get` wraps the value in a variant, which comes out as a reference of its own. The string
  // inside belongs to it and is copied before the release.
  g_variant_get(reply, "(v)", &boxed);
  std::string path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return path;
}

}  // namespace

std::vector<TrayMenuEntry> FakeTrayHost::menu(const TrayItem& item, std::string& error) const {
  auto path = menu_path(state_->conn, item, error);
  if (!path) return {};
  // The indicator exports its menu once its own bus connection is up, which can come after
  // the item registered; a panel reads the menu when it opens it, so ask until it answers.
  const gchar* all_properties[] = {nullptr};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty list asks for all
    // properties.
    GVariant* layout = call(state_->conn, item, *path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, all_properties), error);
    if (layout) {
      auto entries = test::dbusmenu_entries(layout);
      g_variant_unref(layout);
      // An empty layout counts as not ready and is asked for again until the deadline.
      if (!entries.empty() || std::chrono::steady_clock::now() > deadline) return entries;
    }
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool FakeTrayHost::click(const TrayItem& item, int id, std::string& error) const {
  auto path = menu_path(state_->conn, item, error);
  if (!path) return false;
  GVariant* done = call(state_->conn, item, *path, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
  // A reply means that the item took the event, not that its action has finished.
  if (!done) return false;
  g_variant_unref(done);
  return true;
}

}  // namespace tavrine::e2e
