/*
 * Turns the JSON arguments of a command into typed values or into one uniform error text. Each
 * reader looks its key up with `find`, tests the JSON type before converting, and sends failures
 * through `fail`, which adds the key and command. Plain readers reject an absent key, while
 * optional ones treat absent and null alike as no value. `check` runs the same readers and drops
 * the value, so arguments can be judged before a command body reads them again.
 */
#include "app/command_args.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tavrine::app {
namespace {

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Unsigned integers within `max`; negative or too large numbers are invalid values, every
// other kind of value an invalid type.
Result<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view expected) {
  // Floats are refused even when whole: 5.0 is an invalid type here, not the integer 5.
  if (!value.is_number_integer()) return Err(invalid_type(value, expected));  // also true for unsigned
  // The sign is tested before the cast, because -1 cast to unsigned would become
  // 18446744073709551615 and pass as a valid u64. For a u32 the limit is 4294967295, so 4294967296
  // fails as an invalid value.
  const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= max : value.get<std::int64_t>() >= 0 &&
                                                                                          static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
  if (!fits) return Err(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    // `dump` supplies the quotes and escapes, so a value holding a quote or a line break still
    // reads as one literal.
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      // Whole floats below 1e16 keep one decimal, so 2.0 reads as `2.0` and cannot be mistaken for
      // the integer 2. Larger, fractional and non-finite values take the default format.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

// The command name is copied but the arguments are held by reference, so `args` must outlive the
// reader.
ArgReader::ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

// Returns a pointer into the arguments, or nullptr when the key is absent or the arguments are not
// an object. A key holding JSON null gives a valid pointer, which lets callers tell null from
// missing.
const nlohmann::json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Err ArgReader::fail(std::string_view key, std::string_view reason) const {
  return Err(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

// The command and key appear twice in the result, once from `fail` and once in the reason:
// "invalid args `url` for command `cmd_open_url`: command cmd_open_url missing required key url".
Err ArgReader::missing(std::string_view key) const {
  return fail(key, fmt::format("command {} missing required key {}", command_, key));
}

Result<std::string> ArgReader::text(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return missing(key);
  // A null lands here as an invalid type, not as a missing key; only the optional readers accept
  // it.
  if (!value->is_string()) return fail(key, invalid_type(*value, "a string"));
  return value->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  const auto* value = find(key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(key, invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<bool> ArgReader::boolean(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return missing(key);
  if (!value->is_boolean()) return fail(key, invalid_type(*value, "a boolean"));
  return value->get<bool>();
}

Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
  const auto* value = find(key);
  if (!value || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return fail(key, invalid_type(*value, "a boolean"));
  return std::optional<bool>(value->get<bool>());
}

Result<std::uint32_t> ArgReader::u32(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return missing(key);
  auto n = read_unsigned(*value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n.ok()) return fail(key, n.error());
  // The limit passed to `read_unsigned` makes this narrowing lossless.
  return static_cast<std::uint32_t>(*n);
}

Result<std::optional<std::uint64_t>> ArgReader::optional_u64(std::string_view key) const {
  const auto* value = find(key);
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  // With the full 64-bit limit, only negative integers can fail the range test.
  auto n = read_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n.ok()) return fail(key, n.error());
  return std::optional<std::uint64_t>(*n);
}

Result<OnboardingConfig> ArgReader::onboarding_config(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return missing(key);
  // The record may also come as a positional array, which has its own reader and error texts.
  if (value->is_array()) return onboarding_config_from_array(key, *value);
  if (!value->is_object()) return fail(key, invalid_type(*value, "struct OnboardingConfig"));
  OnboardingConfig cfg;
  // Wrong types first, in the order of the record; then the members that are missing.
  if (auto it = value->find("language"); it != value->end()) {
    if (!it->is_string()) return fail(key, invalid_type(*it, "a string"));
    cfg.language = it->get<std::string>();
  }
  // Absent and null both leave the device empty, and it is not among the required members tested
  // below.
  if (auto it = value->find("input_device"); it != value->end() && !it->is_null()) {
    if (!it->is_string()) return fail(key, invalid_type(*it, "a string"));
    cfg.input_device = it->get<std::string>();
  }
  if (auto it = value->find("autostart"); it != value->end()) {
    if (!it->is_boolean()) return fail(key, invalid_type(*it, "a boolean"));
    cfg.autostart = it->get<bool>();
  }
  // Reached only when every member present has the right type, so {"language": 5} reports the
  // wrong type and not the missing `autostart`.
  if (!value->contains("language")) return fail(key, "missing field `language`");
  if (!value->contains("autostart")) return fail(key, "missing field `autostart`");
  return cfg;
}

// [language, input_device, autostart]: the elements present are read in order, then the
// length is judged.
Result<OnboardingConfig> ArgReader::onboarding_config_from_array(std::string_view key,
                                                                 const nlohmann::json& items) const {
  OnboardingConfig cfg;
  const std::size_t n = items.size();
  if (n > 0) {
    if (!items[0].is_string()) return fail(key, invalid_type(items[0], "a string"));
    cfg.language = items[0].get<std::string>();
  }
  // A null in the second place means no device but still counts towards the length.
  if (n > 1 && !items[1].is_null()) {
    if (!items[1].is_string()) return fail(key, invalid_type(items[1], "a string"));
    cfg.input_device = items[1].get<std::string>();
  }
  if (n > 2) {
    if (!items[2].is_boolean()) return fail(key, invalid_type(items[2], "a boolean"));
    cfg.autostart = items[2].get<bool>();
  }
  // The length is judged last: [5] fails on the type of its first element, ["en"] fails here with
  // length 1, and ["en", null, true, 0] fails on the next line with length 4.
  if (n < 3) return fail(key, fmt::format("invalid length {}, expected struct OnboardingConfig with 3 elements", n));
  if (n > 3) return fail(key, fmt::format("invalid length {}, expected fewer elements in array", n));
  return cfg;
}

// Goes through the very readers the bodies use, so a key that passes here reads the same way again
// while the arguments are unchanged. A new argument type needs a case here, since a type without
// one would be accepted unchecked.
Status ArgReader::check(std::string_view key, ArgType type) const {
  auto verdict = [](const auto& result) -> Status {
    if (!result.ok()) return Err(result.error());
    return {};
  };
  switch (type) {
    case ArgType::Text: return verdict(text(key));
    case ArgType::OptionalText: return verdict(optional_text(key));
    case ArgType::Bool: return verdict(boolean(key));
    case ArgType::OptionalBool: return verdict(optional_boolean(key));
    case ArgType::U32: return verdict(u32(key));
    case ArgType::OptionalU64: return verdict(optional_u64(key));
    case ArgType::OnboardingConfig: return verdict(onboarding_config(key));
  }
  return {};
}

}  // namespace tavrine::app
