#pragma once
// JSON in and out of the service. Reading never throws; writing keeps the key order given.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrine::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Any JSON document. The error is the parser's message.
Result<Json> parse(std::string_view text);

// A document that must be one object. Keys that appear more than once among the object's own
// members are listed in `duplicate_keys` (the parser keeps the last value), so readers that
// must refuse them can.
struct ObjectDocument {
  Json object;
  std::vector<std::string> duplicate_keys;
};
Result<ObjectDocument> parse_object(std::string_view text);

// Compact text; strings that are not UTF-8 get U+FFFD instead of an exception.
std::string dump(const OrderedJson& value);
std::string dump(const Json& value);

// The member `key` of `value` when `value` is an object and the member is a string.
const std::string* string_member(const Json& value, std::string_view key);

// The JSON name of a value's type, for error texts ("a string", "null").
std::string_view type_name(const Json& value);

}  // namespace tavrine::json
