// Activation-key texts over arbitrary bytes, through the settings' check and the key
// monitor's reader. A key the settings accept is one the monitor listens to: each of its
// names gives a key code, except the four side names the grammar takes but this platform
// has no key for.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "require.h"
#include "account/config.h"
#include "platform/key_names.h"

namespace {
namespace km = tavrine::platform::key_monitor;

using tavrine::fuzz::require;

constexpr std::array<std::string_view, 4> kNoKeyHere = {"left-alt", "right-alt", "left-meta", "right-meta"};

// The key name in one '+'-separated part of an accepted text: the part is the name with
// white space around it, so the longest known name it contains is the one.
std::string_view name_in(std::string_view part) {
  std::string_view best;
  for (std::int64_t code = 0; code <= 126; ++code) {
    auto name = km::keycode_to_key_name(code);
    if (name && name->size() > best.size() && part.find(*name) != std::string_view::npos) {
      best = part.substr(part.find(*name), name->size());
    }
  }
  for (auto name : kNoKeyHere)
    if (name.size() > best.size() && part.find(name) != std::string_view::npos) best = name;
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto codes = km::parse_activation_keys(text);
  for (auto code : codes) require(km::keycode_to_key_name(code).has_value());
  if (!tavrine::config::is_valid_activation_key(text)) return 0;

  std::set<km::KeyCode> wanted;
  for (std::size_t start = 0;;) {
    const auto plus = text.find('+', start);
    const auto part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const auto name = name_in(part);
    require(!name.empty());
    if (std::find(kNoKeyHere.begin(), kNoKeyHere.end(), name) == kNoKeyHere.end()) {
      auto code = km::key_name_to_keycode(name);
      require(code.has_value());
      wanted.insert(*code);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  require(std::set<km::KeyCode>(codes.begin(), codes.end()) == wanted);
  return 0;
}
