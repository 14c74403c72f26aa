#include "account/json_util.h"

#include <fmt/format.h>

#include <set>

namespace tavrine::json {
namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest is the
// useful part for a log line or a reason shown to the user.
std::string parser_message(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Deeper documents are refused: writing or freeing them recurses once per level.
constexpr int kMaxDepth = 128;

struct TooDeep {};

}  // namespace

Result<Json> parse(std::string_view text) {
  auto watch = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    return Err(parser_message(e));
  } catch (const TooDeep&) {
    return Err(fmt::format("nested more than {} levels deep", kMaxDepth));
  }
}

Result<ObjectDocument> parse_object(std::string_view text) {
  ObjectDocument doc;
  std::set<std::string> seen;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth)
      throw TooDeep{};
    // Depth 1 holds the members of the top-level object.
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) doc.duplicate_keys.push_back(key);
    }
    return true;
  };
  try {
    doc.object = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    return Err(parser_message(e));
  } catch (const TooDeep&) {
    return Err(fmt::format("nested more than {} levels deep", kMaxDepth));
  }
  if (!doc.object.is_object()) return Err(fmt::format("expected a JSON object, found {}", type_name(doc.object)));
  return doc;
}

std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const std::string* string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
  }
  return "nothing";
}

}  // namespace tavrine::json
