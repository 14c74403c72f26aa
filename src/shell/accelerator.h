#pragma once
// Global shortcut texts such as "Option+Space": modifiers joined by '+', then one key.
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::shell {

enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
  unsigned modifiers = 0;
  std::string key;  // lower case: "space", "a", "7", "f5", "return", "tab", "escape"
  bool operator==(const Accelerator&) const = default;
};

Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace tavrine::shell
