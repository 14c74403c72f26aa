/*
 * Parses a shortcut text token by token, split at each '+', collecting modifier bits until a key
 * name ends it; letter case does not matter.
 */
#include "shell/accelerator.h"

#include "base/ascii.h"

namespace tavrine::shell {
namespace {

bool valid_key(const std::string& k) {
  if (k.size() == 1) return ascii::is_alnum(k[0]);
  if (k == "space" || k == "return" || k == "tab" || k == "escape") return true;
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f') {
    // Accepts f1 to f24: "f12" gives 1, then 1 * 10 + 2 = 12, while "f25" is refused.
    int n = 0;
    for (std::size_t i = 1; i < k.size(); ++i) {
      if (!ascii::is_digit(k[i])) return false;
      n = n * 10 + (k[i] - '0');
    }
    return n >= 1 && n <= 24;
  }
  return false;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  std::string_view rest = text;
  bool have_key = false;
  // Also runs while no key has been seen, so an empty text enters once and fails on its empty
  // token.
  while (!rest.empty() || !have_key) {
    auto plus = rest.find('+');
    std::string token = ascii::lower(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    // Catches a trailing '+': without this, "a+" would leave the loop with a key and pass.
    if (plus != std::string_view::npos && rest.empty()) return Err("invalid shortcut " + std::string(text));
    // Nothing may follow the key, so "a+shift" is refused.
    if (have_key || token.empty()) return Err("invalid shortcut " + std::string(text));
    if (token == "shift") acc.modifiers |= kShift;
    else if (token == "control" || token == "ctrl" || token == "commandorcontrol" || token == "cmdorctrl")
      acc.modifiers |= kControl;
    else if (token == "alt" || token == "option") acc.modifiers |= kAlt;
    else if (token == "super" || token == "command" || token == "cmd" || token == "meta") acc.modifiers |= kSuper;
    else {
      if (token == "enter") token = "return";
      if (token == "esc") token = "escape";
      if (!valid_key(token)) return Err("invalid shortcut " + std::string(text));
      acc.key = token;
      have_key = true;
    }
    if (plus == std::string_view::npos && !have_key) return Err("invalid shortcut " + std::string(text));
  }
  return acc;
}

}  // namespace tavrine::shell
