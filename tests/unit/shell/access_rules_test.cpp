/*
 * Checks which window and page may run which command, first against the packaged table and then
 * against a small one built by hand. check_access matches the caller's labels and its local or
 * remote origin against the grants for the command, and a matching deny entry overrides them.
 * Commands without the plugin: prefix pass from local windows that no grant names.
 */
#include "shell/access_rules.h"

#include <gtest/gtest.h>

namespace tavrine::shell {
namespace {

// Uses one label for both the window and the web view, so a table row can name a local caller by a
// single word.
CallerPage local(const char* label) { return CallerPage{label, label, true, ""}; }

TEST(AccessRules, PackagedTableHasEveryRowOnce) {
  const auto& t = packaged_access_table();
  std::size_t grants = 0;
  for (const auto& [key, g] : t.allow) {
    grants += g.size();
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    for (const auto& grant : g) {
      EXPECT_TRUE(grant.local) << key;
      // Vectors compare element by element, so the same three windows in another order would fail
      // here.
      EXPECT_EQ(grant.windows, (std::vector<std::string>{"dashboard", "pill", "setup"})) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
    }
  }
  EXPECT_EQ(t.allow.size(), 112u);
  // With 128 grants for 112 commands, some commands hold more than one grant. A change to the
  // table has to bring both totals along.
  EXPECT_EQ(grants, 128u);
  EXPECT_TRUE(t.deny.empty());
}

TEST(AccessRules, DecidesByCommandWindowAndPage) {
  struct Case {
    const char* command;
    CallerPage caller;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", local("pill"), true},
      {"plugin:event|listen", local("dashboard"), true},
      {"plugin:event|listen", local("setup"), true},
      {"plugin:event|listen", local("login"), false},
      {"plugin:window|center", local("dashboard"), false},
      {"plugin:window|center", local("pill"), false},
      {"plugin:window|center", local("setup"), false},
      {"plugin:window|center", local("login"), false},
      {"plugin:window|start_dragging", local("pill"), true},
      {"plugin:window|start_dragging", local("login"), false},
      {"plugin:window|internal_toggle_maximize", local("dashboard"), true},
      {"plugin:window|set_size", local("dashboard"), true},
      {"plugin:window|set_focus", local("dashboard"), true},
      {"plugin:app|version", local("dashboard"), true},
      {"plugin:app|version", local("login"), false},
      {"plugin:process|restart", local("setup"), true},
      {"plugin:process|exit", local("setup"), false},
      {"plugin:global-shortcut|register", local("pill"), false},
      {"plugin:log|log", local("dashboard"), false},
      {"plugin:app|app_show", local("dashboard"), false},
      {"plugin:event|listen", local("pill-2"), false},
      {"plugin:event|listen", local("Pill"), false},
      {"plugin:event|listen", CallerPage{"pill", "pill", false, "https://example.org/"}, false},
      {"plugin:app|version", CallerPage{"dashboard", "dashboard", false, "http://127.0.0.1/x"}, false},
      // Application commands are outside the table.
      {"cmd_login", local("login"), true},
      {"cmd_get_config", local("anything"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.caller.window_label);
    auto r = check_access(packaged_access_table(), c.command, c.caller);
    EXPECT_EQ(r.ok(), c.allowed);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(AccessRules, DenyWinsAndRemoteGrantsNeedTheirAddress) {
  AccessTable t;
  // The first grant covers local pages by window or web view pattern, the second a remote page in
  // win-1 at one address. The deny entry below hits win-2, which win-* would otherwise let in.
  t.allow["plugin:a|b"] = {Grant{true, {}, {"win-*"}, {"view-*"}}, Grant{false, "https://ok.example/*", {"win-1"}, {}}};
  t.deny["plugin:a|b"] = {Grant{true, {}, {"win-2"}, {}}};
  EXPECT_TRUE(check_access(t, "plugin:a|b", CallerPage{"win-1", "", true, ""}).ok());
  EXPECT_FALSE(check_access(t, "plugin:a|b", CallerPage{"win-2", "", true, ""}).ok());
  EXPECT_TRUE(check_access(t, "plugin:a|b", CallerPage{"win-1", "", false, "https://ok.example/page"}).ok());
  // The window label fits both grants, but the page is not local and its address does not match,
  // so neither applies.
  EXPECT_FALSE(check_access(t, "plugin:a|b", CallerPage{"win-1", "", false, "https://other.example/"}).ok());
  // Window x fits no pattern while view-9 fits view-*, so one matching label is enough.
  EXPECT_TRUE(check_access(t, "plugin:a|b", CallerPage{"x", "view-9", true, ""}).ok()) << "web view label match";
}

}  // namespace
}  // namespace tavrine::shell
