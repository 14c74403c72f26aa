#pragma once
// Reading the JSON arguments of a page command. Every failure names the key and the
// command: "invalid args `<key>` for command `<command>`: <reason>". Integers are checked
// for type and range by hand, since the JSON library would quietly wrap -1 into an unsigned.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::app {

// What the onboarding wizard stores at its end (the page argument `cfg`).
struct OnboardingConfig {
  std::string language;
  std::optional<std::string> input_device;
  bool autostart = false;

  bool operator==(const OnboardingConfig&) const = default;
};

// The kinds of page argument the commands take.
enum class ArgType { Text, OptionalText, Bool, OptionalBool, U32, OptionalU64, OnboardingConfig };

// The reader's description of an unexpected value: `string "x"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_json_value(const nlohmann::json& value);

class ArgReader {
 public:
  // A call without an arguments object reads as one with no keys.
  ArgReader(std::string_view command, const nlohmann::json& args);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Result<OnboardingConfig> onboarding_config(std::string_view key) const;

  // Reads `key` as `type` and keeps only the verdict.
  Status check(std::string_view key, ArgType type) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  Result<OnboardingConfig> onboarding_config_from_array(std::string_view key, const nlohmann::json& items) const;
  Err fail(std::string_view key, std::string_view reason) const;
  Err missing(std::string_view key) const;

  std::string command_;
  const nlohmann::json& args_;
};

}  // namespace tavrine::app
