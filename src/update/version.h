#pragma once
// Semantic versions, compared by precedence: a pre-release sorts before its release and
// build metadata is ignored.
#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrine::update {

struct Version {
  unsigned long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
};

Result<Version> parse_version(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

// Whether `offered` is strictly newer than `running`; false when either is malformed.
bool is_newer(std::string_view offered, std::string_view running);

}  // namespace tavrine::update
