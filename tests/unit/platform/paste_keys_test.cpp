/*
 * Checks which key chord pastes into a window, chosen from the two strings of its window class:
 * Shift+Insert for the xterm and rxvt family, Ctrl+Shift+V for other known terminals, and Ctrl+V
 * for the rest, unknown and empty names included.
 */
#include "platform/paste_keys.h"

#include <gtest/gtest.h>

namespace tavrine::platform::injector {
namespace {

TEST(PasteKeys, FollowTheFocusedWindowsClass) {
  // A match needs a whole name: `xtermish` merely begins with `xterm` and gets Ctrl+V. Had
  // prefixes counted, an ordinary editor would receive a chord meant for terminals.
  const struct {
    const char* instance;
    const char* window_class;
    PasteKeys keys;
  } cases[] = {
      {"gedit", "Gedit", PasteKeys::CtrlV},
      {"Navigator", "firefox", PasteKeys::CtrlV},
      {"", "", PasteKeys::CtrlV},
      {"xterm", "XTerm", PasteKeys::ShiftInsert},
      {"xterm", "UXTerm", PasteKeys::ShiftInsert},
      {"urxvt", "URxvt", PasteKeys::ShiftInsert},
      {"rxvt", "Rxvt", PasteKeys::ShiftInsert},
      {"gnome-terminal-server", "Gnome-terminal", PasteKeys::CtrlShiftV},
      {"konsole", "konsole", PasteKeys::CtrlShiftV},
      {"xfce4-terminal", "Xfce4-terminal", PasteKeys::CtrlShiftV},
      {"sakura", "Sakura", PasteKeys::CtrlShiftV},
      {"kitty", "kitty", PasteKeys::CtrlShiftV},
      {"Alacritty", "Alacritty", PasteKeys::CtrlShiftV},
      {"st-256color", "St", PasteKeys::CtrlShiftV},
      {"xtermish", "Editor", PasteKeys::CtrlV},  // whole names only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + " / " + c.window_class);
    EXPECT_EQ(paste_keys_for(c.instance, c.window_class), c.keys);
  }
}

}  // namespace
}  // namespace tavrine::platform::injector
