/*
 * Looks up the two WM_CLASS names of a window in two tables of lower-case terminal names and
 * returns the paste shortcut of the table that matches; a window in neither gets Ctrl+V.
 */
#include "platform/paste_keys.h"

#include "base/ascii.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace tavrine::platform::injector {
namespace {

// Lower-case WM_CLASS names.
constexpr std::string_view kXtermFamily[] = {
    "xterm", "uxterm", "koi8rxterm", "rxvt", "urxvt", "rxvt-unicode", "mrxvt", "aterm", "eterm",
};

constexpr std::string_view kCtrlShiftVTerminals[] = {
    "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx", "org.gnome.ptyxis", "ptyxis",
    "konsole", "xfce4-terminal", "lxterminal", "mate-terminal", "sakura", "terminator", "tilix",
    "com.gexperts.tilix", "qterminal", "terminology", "kitty", "alacritty", "st", "st-256color",
    "org.wezfurlong.wezterm", "wezterm", "foot", "footclient", "tilda", "guake", "roxterm",
    "deepin-terminal", "cool-retro-term", "lilyterm", "io.elementary.terminal",
    "com.raggesilver.blackbox",
};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view instance, std::string_view window_class) {
  // Both names are lowered because the tables hold lower case. Either one may match, but only as a
  // whole: "st" does not catch "steam".
  const std::string a = ascii::lower(instance), b = ascii::lower(window_class);
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view n) { return n == a || n == b; });
}

}  // namespace

PasteKeys paste_keys_for(std::string_view instance, std::string_view window_class) {
  // Asked first, so a window whose two names hit both tables gets Shift+Insert.
  if (listed(kXtermFamily, instance, window_class)) return PasteKeys::ShiftInsert;
  if (listed(kCtrlShiftVTerminals, instance, window_class)) return PasteKeys::CtrlShiftV;
  return PasteKeys::CtrlV;
}

}  // namespace tavrine::platform::injector
