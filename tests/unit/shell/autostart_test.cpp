#include "shell/autostart.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::shell {
namespace {

TEST(Autostart, EnabledUnlessHiddenOrSwitchedOffByTheDesktop) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/tavrine/current/bin/tavrine\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},  // other groups do not count
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled);
  }
}

TEST(Autostart, ExecArgumentsAreQuotedWhereNeeded) {
  EXPECT_EQ(desktop_exec_arg("/opt/tavrine/current/bin/tavrine"), "/opt/tavrine/current/bin/tavrine");
  EXPECT_EQ(desktop_exec_arg("/home/a b/tavrine"), "\"/home/a b/tavrine\"");
  EXPECT_EQ(desktop_exec_arg("/x/$HOME\"q"), "\"/x/\\$HOME\\\"q\"");
  EXPECT_EQ(desktop_exec_arg("/x/100%"), "/x/100%%");
}

TEST(Autostart, EnableDisableAndQueryTheEntry) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  const auto entry = autostart_entry_path();
  EXPECT_EQ(entry, dir.path() / "autostart" / "tavrine.desktop");

  EXPECT_EQ(autostart_enabled_at(entry).value_or(true), false);
  ASSERT_TRUE(enable_autostart_at(entry, "/opt/tavrine/current/bin/tavrine").ok());
  const std::string text = test::read_all(entry);
  EXPECT_NE(text.find("Exec=/opt/tavrine/current/bin/tavrine\n"), std::string::npos);
  EXPECT_EQ(text.find("Hidden"), std::string::npos) << "we never write the desktop's own switch";
  EXPECT_EQ(autostart_enabled_at(entry).value_or(false), true);

  // Switched off in the desktop's startup tool: still present, not enabled.
  test::write_all(entry, text + "X-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(autostart_enabled_at(entry).value_or(true), false);

  ASSERT_TRUE(disable_autostart_at(entry).ok());
  EXPECT_EQ(autostart_enabled_at(entry).value_or(true), false);
  EXPECT_TRUE(disable_autostart_at(entry).ok()) << "disabling twice is fine";
}

}  // namespace
}  // namespace tavrine::shell
