/*
 * Reads and widens floating-point numbers through from_chars and to_chars, which ignore the
 * locale.
 */
#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tavrine::numbers {

std::optional<double> read_double(std::string_view text, std::size_t* used) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  // from_chars takes no plus sign, strtod does.
  std::size_t digits = start + (text[start] == '+' ? 1 : 0);
  // Without this check "+-5" would read as -5, since the plus is already skipped.
  if (digits < text.size() && text[digits] == '-' && digits != start) return std::nullopt;
  double value = 0;
  const char* first = text.data() + digits;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  // Counted from the start of text: " +1.5 s" gives 5. On failure used is left untouched.
  if (used) *used = static_cast<std::size_t>(end - text.data());
  return value;
}

// A plain cast would keep the float's rounding error; going through its shortest text drops it.
double widen_shortest(float value) {
  if (!std::isfinite(value)) return value;
  char buf[32];
  auto written = std::to_chars(buf, buf + sizeof buf, value);
  double out = value;
  std::from_chars(buf, written.ptr, out);
  return out;
}

}  // namespace tavrine::numbers
