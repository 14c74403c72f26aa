#pragma once
// Which keys make the focused application paste. Most take Ctrl+V; terminal emulators keep
// Ctrl+V for the program inside (it types a literal ^V there), so they paste on their own
// keys. Told from the window's WM_CLASS; pure data, no X11 headers.
#include <string_view>

namespace tavrine::platform::injector {

enum class PasteKeys {
  CtrlV,
  CtrlShiftV,   // GNOME, KDE, Xfce, LXDE and most other terminals: the CLIPBOARD
  ShiftInsert,  // the xterm family, which reads the PRIMARY selection
};

// From the two WM_CLASS names of the focused client window (instance, then class).
PasteKeys paste_keys_for(std::string_view instance, std::string_view window_class);

}  // namespace tavrine::platform::injector
