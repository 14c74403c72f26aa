/*
 * Turns key codes into names and names back into codes by a linear search of one constant table.
 * The two directions are not mirror images: some names that come out of a code are refused on the
 * way in, while two extra spellings are accepted but do not come out. An activation-key text is
 * split at plus signs, the pieces are trimmed of Unicode white space and looked up, and the codes
 * found are gathered in a set.
 */
#include "platform/key_names.h"

#include <array>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"

namespace tavrine::platform::key_monitor {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::key_monitor::linux";

struct Named {
  std::string_view name;
  KeyCode code;
};

// Every code that has a name; codes outside 0..126 and the gaps have none.
constexpr std::array<Named, 119> kNames = {{
    {"a", 0}, {"b", 11}, {"c", 8}, {"d", 2}, {"e", 14}, {"f", 3}, {"g", 5}, {"h", 4}, {"i", 34},
    {"j", 38}, {"k", 40}, {"l", 37}, {"m", 46}, {"n", 45}, {"o", 31}, {"p", 35}, {"q", 12},
    {"r", 15}, {"s", 1}, {"t", 17}, {"u", 32}, {"v", 9}, {"w", 13}, {"x", 7}, {"y", 16}, {"z", 6},
    {"0", 29}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26},
    {"8", 28}, {"9", 25},
    {"minus", 27}, {"equal", 24}, {"leftbracket", 33}, {"rightbracket", 30}, {"backslash", 42},
    {"semicolon", 41}, {"quote", 39}, {"comma", 43}, {"period", 47}, {"slash", 44}, {"grave", 50},
    {"space", 49}, {"tab", 48}, {"enter", 36}, {"escape", 53}, {"backspace", 51},
    {"forward-delete", 117},
    {"up", 126}, {"down", 125}, {"left", 123}, {"right", 124}, {"home", 115}, {"end", 119},
    {"pageup", 116}, {"pagedown", 121}, {"help", 114},
    {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97}, {"f7", 98},
    {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111}, {"f13", 105},
    {"f14", 107}, {"f15", 113}, {"f16", 106}, {"f17", 64}, {"f18", 79}, {"f19", 80}, {"f20", 90},
    {"kp0", 82}, {"kp1", 83}, {"kp2", 84}, {"kp3", 85}, {"kp4", 86}, {"kp5", 87}, {"kp6", 88},
    {"kp7", 89}, {"kp8", 91}, {"kp9", 92}, {"kp-decimal", 65}, {"kp-multiply", 67},
    {"kp-plus", 69}, {"kp-clear", 71}, {"kp-divide", 75}, {"kp-enter", 76}, {"kp-minus", 78},
    {"kp-equals", 81}, {"kp-comma", 95},
    {"right-command", 54}, {"left-command", 55}, {"left-shift", 56}, {"capslock", 57},
    {"left-option", 58}, {"left-control", 59}, {"right-shift", 60}, {"right-option", 61},
    {"right-control", 62}, {"fn", 63},
    {"volume-up", 72}, {"volume-down", 73}, {"mute", 74},
    {"section", 10}, {"yen", 93}, {"jis-underscore", 94}, {"eisu", 102}, {"kana", 104},
}};

// Names a key reports in capture but that a stored activation key may not use.
constexpr std::array<std::string_view, 6> kNotParsed = {"section", "yen",  "jis-underscore",
                                                         "kp-comma", "eisu", "kana"};

constexpr bool is_blank(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 ||
         c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode white space removed from both ends; malformed bytes count as text.
std::string_view trim_unicode(std::string_view s) {
  // begin at s.size() means no text has been seen yet, and end then stays 0, so an empty or
  // all-blank input yields an empty view. For " fn " begin becomes 1 and end 3, which gives "fn".
  std::size_t begin = s.size(), end = 0, pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    auto c = utf8::next_scalar(s, pos);
    // A blank moves neither mark, so blanks inside the text survive and trailing ones fall off.
    if (c && is_blank(*c)) continue;
    if (begin == s.size()) begin = start;
    end = pos;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::optional<std::string> keycode_to_key_name(KeyCode code) {
  // The cast turns a negative code into a huge unsigned value (-1 becomes 2^64 - 1), so one
  // comparison rejects both ends of the range.
  if (static_cast<std::uint64_t>(code) <= 126) {
    for (const auto& n : kNames) {
      if (n.code == code) return std::string(n.name);
    }
  }
  LOG_DEBUG("Unknown keycode: {}", code);
  return std::nullopt;
}

std::optional<KeyCode> key_name_to_keycode(std::string_view name) {
  // Second spellings that are not in kNames: codes 36 and 51 read back as "enter" and "backspace".
  if (name == "return") return 36;
  if (name == "delete") return 51;
  if (name.size() == 1) {
    char c = name[0];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  for (auto refused : kNotParsed) {
    if (name == refused) return std::nullopt;
  }
  for (const auto& n : kNames) {
    if (n.name == name) return n.code;
  }
  return std::nullopt;
}

KeyCodeSet parse_activation_keys(std::string_view text) {
  // The set folds duplicates, so "enter + return" leaves the single code 36.
  KeyCodeSet codes;
  std::size_t pos = 0;
  while (true) {
    std::size_t plus = text.find('+', pos);
    std::string_view part = text.substr(pos, plus == std::string_view::npos ? text.npos : plus - pos);
    // The test asks whether a code is present, not whether it is nonzero, since "a" is code 0.
    if (auto code = key_name_to_keycode(trim_unicode(part))) codes.insert(*code);
    if (plus == std::string_view::npos) break;
    // After a trailing plus, pos equals text.size(); substr still accepts that and yields an empty
    // part, which is dropped.
    pos = plus + 1;
  }
  return codes;
}

}  // namespace tavrine::platform::key_monitor
