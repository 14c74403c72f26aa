#pragma once
// Names TOML value types for error messages ("found an integer").
#include <string_view>
#include <toml++/toml.h>

namespace tavrine {

std::string_view toml_type_name(const toml::node& node);

}  // namespace tavrine
