#pragma once
// X11 keycodes (evdev code + 8) to the monitor's key codes, by key position: the key where
// an ANSI keyboard has "V" is "v" whatever the layout says. Pure data and arithmetic, no
// X11 headers, so the table is tested without a display.
#include <cstdint>
#include <optional>

#include "platform/key_monitor.h"

namespace tavrine::platform::linux_x11 {

// The monitor's key code of an X keycode, or nothing for keys it does not know.
std::optional<key_monitor::KeyCode> mac_keycode_from_x11(int x_keycode);
// The X keycode at the position of a monitor key code, or nothing.
std::optional<int> x11_keycode_from_mac(key_monitor::KeyCode code);

// Turns raw X press/release events into the tap's key-down, key-up and flags-changed
// events. Modifier keys become flags-changed events that carry the key's own flag bit;
// Caps Lock's bit follows the lock state, which each press toggles.
class RawKeyTranslator {
 public:
  explicit RawKeyTranslator(bool caps_lock_on = false);
  std::optional<key_monitor::TapEvent> translate(int x_keycode, bool press);
  std::uint64_t flags() const { return flags_; }

 private:
  std::uint64_t flags_ = 0;
};

}  // namespace tavrine::platform::linux_x11
