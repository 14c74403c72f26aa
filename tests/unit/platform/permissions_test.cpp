/*
 * Covers the permission checks and the opening of the desktop's settings tools. The checks ask a
 * probe, here a fake that counts the questions, unless an environment variable forces the answer
 * "not granted". For the settings, a pane name and a PATH-like list are turned into a command
 * line, which `LinuxPermissions` hands to a launcher function. The tests build their own
 * directories of dummy tools and pass their own launcher, so no real settings window opens.
 */
#include "platform/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.h"
#include "platform/fake/fake_permissions.h"
#include "platform/linux/linux_permissions.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::platform::permissions {
namespace {

using log::Level;
using Kind = MicrophoneDetail::Kind;

TEST(Permissions, ForceNoPermissionsOnlyWithExactlyOne) {
  // Only the exact text `1` forces the answer; `true`, a trailing blank and an empty value count
  // as not set.
  const struct {
    std::optional<std::string> value;
    bool forced;
  } cases[] = {{"1", true}, {std::nullopt, false}, {"0", false}, {"true", false}, {"1 ", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    test::ScopedEnv env;
    if (c.value) {
      env.set("TAVRINE_FORCE_NO_PERMISSIONS", *c.value);
    } else {
      env.unset("TAVRINE_FORCE_NO_PERMISSIONS");
    }
    FakePermissionProbe probe;  // a fully granted machine
    log::ScopedCapture cap;
    EXPECT_EQ(check_accessibility(probe), !c.forced);
    EXPECT_EQ(check_microphone_detail(probe).kind, c.forced ? Kind::NotDetermined : Kind::Granted);
    // The forced answer comes without asking the system or logging.
    EXPECT_EQ(probe.asked, c.forced ? 0 : 2);
    EXPECT_EQ(cap.contains(Level::Info, "X display input access (XInput2 + XTEST) = true"), !c.forced);
  }
}

TEST(Permissions, MicrophoneDetailPassesThroughTheProbe) {
  test::ScopedEnv env;
  // If the variable were set to `1` in the surrounding environment, the forced answer would hide
  // what the probe returns.
  env.unset("TAVRINE_FORCE_NO_PERMISSIONS");
  const MicrophoneDetail cases[] = {MicrophoneDetail::granted(), MicrophoneDetail::no_device(),
                                    MicrophoneDetail::config_error("PulseAudio unavailable (Connection refused)")};
  for (const auto& c : cases) {
    FakePermissionProbe probe;
    probe.mic = c;
    EXPECT_EQ(check_microphone_detail(probe), c);
  }
}

class SettingsTools : public testing::Test {
 protected:
  // Creates a dummy tool that is never run. It needs the execute bits, because a file without them
  // is passed over in the search.
  void tool(const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(tmp / dir);
    test::write_all(tmp / dir / name, "#!/bin/sh\n");
    ::chmod((tmp / dir / name).c_str(), 0755);
  }
  // Joins directories under the temporary one with colons, in the order given, so `path({"kde",
  // "gnome"})` puts kde first.
  std::string path(std::initializer_list<const char*> dirs) {
    std::string out;
    for (auto d : dirs) {
      if (!out.empty()) out += ':';
      out += (tmp / d).string();
    }
    return out;
  }
  test::TempDir tmp;
};

TEST_F(SettingsTools, FirstKnownToolOnThePathOpensThePane) {
  tool("gnome", "gnome-control-center");
  tool("kde", "systemsettings");
  tool("mixer", "pavucontrol");
  tool("xfce", "xfce4-keyboard-settings");
  test::write_all(tmp / "plain" / "pavucontrol", "not executable");

  // The order of preference belongs to the tools, not to the path: with kde listed before gnome,
  // the GNOME tool still wins. The command holds the full path of the tool and, for tools that
  // have several pages, the page to open. Accessibility finds nothing even with all four tools on
  // the path.
  const struct {
    const char* pane;
    std::string path_list;
    std::optional<std::vector<std::string>> argv;
  } cases[] = {
      {"microphone", path({"xfce", "gnome"}), std::vector<std::string>{(tmp / "gnome/gnome-control-center").string(), "sound"}},
      {"keyboard", path({"kde", "gnome"}), std::vector<std::string>{(tmp / "gnome/gnome-control-center").string(), "keyboard"}},
      {"microphone", path({"kde"}), std::vector<std::string>{(tmp / "kde/systemsettings").string(), "kcm_pulseaudio"}},
      {"microphone", path({"mixer", "xfce"}), std::vector<std::string>{(tmp / "mixer/pavucontrol").string()}},
      {"keyboard", path({"mixer", "xfce"}), std::vector<std::string>{(tmp / "xfce/xfce4-keyboard-settings").string()}},
      {"keyboard", path({"mixer"}), std::nullopt},
      {"microphone", path({"plain"}), std::nullopt},
      {"accessibility", path({"gnome", "kde", "mixer", "xfce"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pane) + " in " + c.path_list);
    EXPECT_EQ(settings_command(c.pane, c.path_list), c.argv);
  }
}

TEST_F(SettingsTools, OpenSystemSettings) {
  tool("mixer", "pavucontrol");
  std::vector<std::vector<std::string>> launched;
  // Starts out as success. The launcher below reads it by reference, so changing it later changes
  // what the same object gets back from its next launch.
  Status launch_result;
  LinuxPermissions perms(
      [&](const std::vector<std::string>& argv) {
        launched.push_back(argv);
        return launch_result;
      },
      path({"mixer"}));

  ASSERT_TRUE(perms.open_system_settings("microphone").ok());
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{(tmp / "mixer/pavucontrol").string()}}));

  // Two kinds of failure: a name that is no pane at all, compared with its case, and a real pane
  // for which the path offers no tool. Only `pavucontrol` is on this path, and it serves just the
  // microphone.
  const struct {
    const char* pane;
    const char* error;
  } failures[] = {
      {"Accessibility", "Unknown pane: Accessibility"},
      {"sound", "Unknown pane: sound"},
      {"keyboard", "Failed to open System Settings: no settings tool for 'keyboard' on this desktop"},
      {"accessibility", "Failed to open System Settings: no settings tool for 'accessibility' on this desktop"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.pane);
    auto r = perms.open_system_settings(f.pane);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.error);
  }
  // The tool is still found, so this failure comes from the launch itself, and its text follows
  // the same prefix as a missing tool.
  launch_result = Err("No such file or directory");
  auto r = perms.open_system_settings("microphone");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to open System Settings: No such file or directory");
}

// The request succeeds and leaves a log record; no probe or launcher has to be supplied for it.
TEST(LinuxPermissions, RequestsAnswerAtOnce) {
  LinuxPermissions perms;
  log::ScopedCapture cap;
  EXPECT_TRUE(perms.request_microphone().ok());
  EXPECT_TRUE(cap.contains(Level::Info, "request_microphone() called"));
}

}  // namespace
}  // namespace tavrine::platform::permissions
