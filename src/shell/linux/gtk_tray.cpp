// The tray icon: an application indicator with its menu, and its test hooks.
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "shell/linux/gtk_app_impl.h"

namespace tavrine::shell {

// An item with an empty id becomes a separator without id or handler; any other item becomes a
// labelled entry wired to on_tray_item. The widgets keep no pointer into `items`, so the caller
// may replace that vector afterwards.
GtkWidget* GtkAppHandle::Impl::build_menu(Tray& tray, const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.id.empty()) {
      gtk_widget_set_sensitive(entry, item.enabled);
      // Both ids are copied onto the entry, and g_free releases the copies along with it.
      // on_tray_item looks the tray up again by its id instead of holding a pointer to it.
      g_object_set_data_full(G_OBJECT(entry), "tavrine-id", g_strdup(item.id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(entry), "tavrine-tray", g_strdup(tray.spec.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&Impl::on_tray_item), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  // GTK 3 widgets start out hidden, so without this the menu would open with no entries.
  gtk_widget_show_all(menu);
  return menu;
}

void GtkAppHandle::Impl::on_tray_item(GtkMenuItem* entry, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tavrine-id"));
  const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tavrine-tray"));
  auto it = impl->trays.find(tray_id ? tray_id : "");
  if (!id || it == impl->trays.end() || !it->second.spec.on_menu) return;
  // A copy keeps the handler alive for the whole call, even if it changes `trays` while it runs.
  auto handler = it->second.spec.on_menu;
  // GTK's C code calls this function, and a C++ exception must not unwind through C frames, so it
  // ends here as a log line.
  try {
    handler(id);
  } catch (const std::exception& e) {
    LOG_ERROR("tray menu handler failed: {}", e.what());
  }
}

// The id checks come before any file is written, so an empty or taken id changes nothing. The tray
// enters `trays` only once its indicator exists.
Status GtkAppHandle::Impl::create_tray(TraySpec spec) {
  if (spec.id.empty()) return Err("a tray icon needs an id");
  if (trays.count(spec.id)) return Err("a tray icon with id '" + spec.id + "' already exists");
  // The indicator names its icon from a folder of images; ours is written to the private
  // runtime folder.
  const auto dir = paths::runtime_dir();
  if (auto ok = fs::ensure_private_dir(dir); !ok) return ok;
  // The indicator takes an icon name and a folder, so the name goes without its extension: id
  // "main" is written as tavrine-tray-main.png and passed as tavrine-tray-main.
  const std::string icon_name = "tavrine-tray-" + spec.id;
  if (auto ok = fs::atomic_write(dir / (icon_name + ".png"), spec.icon_png, 0600); !ok) return ok;
  Tray tray;
  tray.spec = std::move(spec);
  tray.indicator = app_indicator_new_with_path(("tavrine-" + tray.spec.id).c_str(), icon_name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!tray.indicator) return Err("cannot create the tray icon");
  app_indicator_set_title(tray.indicator, tray.spec.title.c_str());
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The pair builds its key before its value, so the id is copied before `tray` is moved from.
  // After this line only the stored element may be used.
  auto [it, _] = trays.emplace(tray.spec.id, std::move(tray));
  it->second.menu = build_menu(it->second, it->second.spec.menu);
  app_indicator_set_menu(it->second.indicator, GTK_MENU(it->second.menu));
  LOG_INFO("Tray icon '{}' created", it->first);
  return {};
}

Status GtkAppHandle::Impl::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> items) {
  auto it = trays.find(id);
  if (it == trays.end()) return Err("no tray icon with id '" + std::string(id) + "'");
  // The menu is rebuilt as a whole, not patched, and the stored spec is updated first so that it
  // matches what the indicator is given.
  it->second.spec.menu = std::move(items);
  it->second.menu = build_menu(it->second, it->second.spec.menu);
  app_indicator_set_menu(it->second.indicator, GTK_MENU(it->second.menu));
  return {};
}

Status GtkAppHandle::Impl::set_tray_title(std::string_view id, std::string_view title) {
  auto it = trays.find(id);
  if (it == trays.end()) return Err("no tray icon with id '" + std::string(id) + "'");
  it->second.spec.title = std::string(title);
  app_indicator_set_title(it->second.indicator, it->second.spec.title.c_str());
  return {};
}

// Capturing by reference works on both routes of on_main: on the main thread the lambda runs at
// once, and from another thread the caller blocks until the posted task is done.
Status GtkAppHandle::create_tray(TraySpec spec) {
  return impl_->on_main([&]() -> Status { return impl_->create_tray(std::move(spec)); });
}

Status GtkAppHandle::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  return impl_->on_main([&]() -> Status { return impl_->set_tray_menu(id, std::move(menu)); });
}

Status GtkAppHandle::set_tray_title(std::string_view id, std::string_view title) {
  return impl_->on_main([&]() -> Status { return impl_->set_tray_title(id, title); });
}

// Even this lookup goes through the main thread, because `trays` has no lock.
bool GtkAppHandle::has_tray(std::string_view id) {
  return impl_->on_main([&] { return impl_->trays.find(id) != impl_->trays.end(); });
}

// Reads the menu back from the indicator's widgets, not from the stored spec, so a test sees what
// was really built. It does not switch threads itself. An unknown tray gives an empty list.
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
  // Only the list is ours to free; the entries in it belong to the menu.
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
      // This emits the entry's "activate" signal and so runs on_tray_item. Setting `found` then
      // ends the loop before another entry is touched, which matters if the handler has replaced
      // the menu.
      gtk_menu_item_activate(GTK_MENU_ITEM(c->data));
      found = true;
    }
  }
  g_list_free(children);
  return found;
}

}  // namespace tavrine::shell
