// Global shortcut texts over arbitrary bytes. An accepted shortcut has one key the grab can
// name (a lower-case letter or digit, a named key, or f1 to f24), and its plain spelling, in
// any case, reads back as the same shortcut.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "require.h"
#include "shell/accelerator.h"

namespace {
using namespace tavrine::shell;

using tavrine::fuzz::require;

bool nameable(const std::string& key) {
  if (key.size() == 1) return (key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9');
  if (key == "space" || key == "return" || key == "tab" || key == "escape") return true;
  if (key.size() < 2 || key.size() > 3 || key[0] != 'f') return false;
  for (std::size_t i = 1; i < key.size(); ++i)
    if (key[i] < '0' || key[i] > '9') return false;
  const int n = std::stoi(key.substr(1));  // "f01" grabs F1 too
  return n >= 1 && n <= 24;
}

std::string spelled(const Accelerator& acc, bool upper) {
  std::string out;
  if (acc.modifiers & kShift) out += "Shift+";
  if (acc.modifiers & kControl) out += "Control+";
  if (acc.modifiers & kAlt) out += "Alt+";
  if (acc.modifiers & kSuper) out += "Super+";
  out += acc.key;
  if (upper)
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto acc = parse_accelerator(text);
  if (!acc) {
    require(!acc.error().empty());
    return 0;
  }
  require(nameable(acc->key));
  require((acc->modifiers & ~15u) == 0);
  for (bool upper : {false, true}) {
    auto again = parse_accelerator(spelled(*acc, upper));
    require(again.ok() && *again == *acc);
  }
  return 0;
}
