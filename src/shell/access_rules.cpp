/*
 * Decides whether a page may run a command by matching its window and web view labels against
 * grants kept per command. check_access lets names without the "plugin:" prefix through; the
 * others need a matching allow grant and no matching deny grant, so a command in neither map is
 * refused. packaged_access_table builds its table once, with allow rows only, from a list of areas
 * and their commands.
 */
#include "shell/access_rules.h"

#include <fnmatch.h>

#include <initializer_list>

namespace tavrine::shell {
namespace {

// fnmatch needs null-terminated text, which a string_view does not promise, hence the copy. With
// flags 0 a '*' also matches '/', so one star in an address pattern spans whole sub-paths.
bool glob_match(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

// An empty list matches nothing, so a grant with neither windows nor webviews applies to no
// caller.
bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

bool grant_matches(const Grant& g, const CallerPage& caller) {
  // Local and remote grants never stand in for each other; the page address is compared for remote
  // ones only.
  if (caller.local != g.local) return false;
  if (!g.local && !glob_match(g.remote_url_pattern, caller.url)) return false;
  return any_match(g.windows, caller.window_label) || any_match(g.webviews, caller.webview_label);
}

bool any_grant(const std::map<std::string, std::vector<Grant>, std::less<>>& rows, std::string_view key,
               const CallerPage& caller) {
  // The std::less<> of the map type lets find take the string_view without building a std::string.
  auto it = rows.find(key);
  if (it == rows.end()) return false;
  for (const auto& g : it->second)
    if (grant_matches(g, caller)) return true;
  return false;
}

struct Area {
  const char* name;
  std::initializer_list<const char*> commands;
  int grants_per_command;
};

AccessTable build_table() {
  // Two areas come from two default sets each, hence their doubled grants; the duplicates
  // act as one.
  static const Area kAreas[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "host_version", "version"},
       1},
      {"autostart", {"disable", "enable", "is_enabled"}, 1},
      {"deep-link", {"get_current"}, 1},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, 2},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       1},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       1},
      {"process", {"restart"}, 1},
      {"resources", {"close"}, 1},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       2},
      {"updater", {"check", "download", "download_and_install", "install"}, 1},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, 1},
      {"window",
       {"activity_name", "available_monitors", "close", "create", "current_monitor", "cursor_position",
        "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_always_on_top", "set_decorations",
        "set_focus", "set_position", "set_size", "set_skip_taskbar", "show", "start_dragging", "theme", "title"},
       1},
  };
  // The web view list stays empty, so the window label alone decides.
  const Grant ours{true, {}, {"dashboard", "pill", "setup"}, {}};
  AccessTable table;
  for (const auto& area : kAreas) {
    for (const char* command : area.commands) {
      // Gives keys such as "plugin:event|emit"; that area has grants_per_command 2, so its grant
      // is pushed twice.
      auto& grants = table.allow[std::string("plugin:") + area.name + "|" + command];
      for (int i = 0; i < area.grants_per_command; ++i) grants.push_back(ours);
    }
  }
  return table;
}

}  // namespace

Status check_access(const AccessTable& table, std::string_view command, const CallerPage& caller) {
  if (!command.starts_with("plugin:")) return {};
  // One matching deny grant outweighs any number of allow grants.
  if (!any_grant(table.deny, command, caller) && any_grant(table.allow, command, caller)) return {};
  return Err("Command " + std::string(command) + " not allowed by ACL");
}

const AccessTable& packaged_access_table() {
  // Built on the first call; concurrent first callers wait for that one initialization, and all
  // get the same table.
  static const AccessTable table = build_table();
  return table;
}

}  // namespace tavrine::shell
