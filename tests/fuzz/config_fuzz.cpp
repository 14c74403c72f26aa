// The settings reader over arbitrary bytes. Whatever it accepts must survive a save: the
// writer has to produce a file that reads back as the same record, or the next setter would
// turn a good file into an unreadable one.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/config.h"
#include "account/toml_writer.h"

namespace {

bool same_coordinate(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a)) return std::isnan(*b);
  return *a == *b && std::signbit(*a) == std::signbit(*b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrine::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)is_valid_activation_key(text);

  auto parsed = parse_config(text);
  if (!parsed.ok()) return 0;
  if (!tavrine::is_valid_utf8(text)) std::abort();  // a document TOML cannot hold was accepted

  Config config = std::move(*parsed);
  config.behavior.ui_language.clear();  // never written
  auto written = serialize_config(config);
  if (!written.ok()) std::abort();
  auto again = parse_config(*written);
  if (!again.ok()) std::abort();

  Config a = config;
  Config b = *again;
  if (!same_coordinate(a.behavior.pill_position_x, b.behavior.pill_position_x) ||
      !same_coordinate(a.behavior.pill_position_y, b.behavior.pill_position_y)) {
    std::abort();
  }
  a.behavior.pill_position_x = b.behavior.pill_position_x = std::nullopt;
  a.behavior.pill_position_y = b.behavior.pill_position_y = std::nullopt;
  if (!(a == b)) std::abort();
  return 0;
}
