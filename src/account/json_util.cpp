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

// The library's own document builder, with the depth limit and, for the top-level object, a
// note of repeated keys. (The library's reader that takes a callback for this rescans the
// enclosing container after every nested value: quadratic in a long list of objects, which a
// hostile answer of a few megabytes turns into a hang.)
class Builder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  Builder(Json& out, std::vector<std::string>* duplicates) : dom_(out), duplicates_(duplicates) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { return leave() && dom_.end_array(); }
  bool key(Json::string_t& k) {
    // Depth 1 holds the members of the top-level object.
    if (duplicates_ && depth_ == 1 && !seen_.insert(k).second) duplicates_->push_back(k);
    return dom_.key(k);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);  // throws
  }

 private:
  bool enter() {
    if (depth_ >= kMaxDepth) throw TooDeep{};
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  Dom dom_;
  std::vector<std::string>* duplicates_;
  std::set<std::string> seen_;
  int depth_ = 0;
};

Result<Json> build(std::string_view text, std::vector<std::string>* duplicates) {
  Json out;
  Builder builder(out, duplicates);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& e) {
    return Err(parser_message(e));
  } catch (const TooDeep&) {
    return Err(fmt::format("nested more than {} levels deep", kMaxDepth));
  }
  return out;
}

}  // namespace

Result<Json> parse(std::string_view text) { return build(text, nullptr); }

Result<ObjectDocument> parse_object(std::string_view text) {
  ObjectDocument doc;
  auto parsed = build(text, &doc.duplicate_keys);
  if (!parsed.ok()) return Err(parsed.error());
  doc.object = std::move(*parsed);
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
