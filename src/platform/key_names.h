#pragma once
// Key names ("fn", "right-option", "a") and the virtual key codes the activation-key
// monitor works in. Key codes are those of the Apple keyboard layout; the X11 side
// translates physical key positions into them, so stored activation keys read the same
// on every machine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tavrine::platform::key_monitor {

using KeyCode = std::int64_t;
using KeyCodeSet = std::unordered_set<KeyCode>;

// The name of a key code, or nothing (logged at debug level).
std::optional<std::string> keycode_to_key_name(KeyCode code);
// The code of a name, compared exactly; some produced names are refused here.
std::optional<KeyCode> key_name_to_keycode(std::string_view name);
// Every accepted name of "a + b + c"; unknown and empty parts are dropped.
KeyCodeSet parse_activation_keys(std::string_view text);

}  // namespace tavrine::platform::key_monitor
