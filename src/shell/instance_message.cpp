/*
 * Turns a launch's arguments into a message and the received text back into one. The same link
 * test picks links out of the arguments and checks each decoded URL, so both ends agree on what
 * counts as a link.
 */
#include "shell/instance_message.h"

#include "base/ascii.h"

#include <nlohmann/json.hpp>

namespace tavrine::shell {

bool is_link_of(std::string_view text, std::string_view scheme) {
  // Something must follow the colon: for "tavrine", "tavrine:" is refused and "tavrine:x" passes.
  // The length test comes first and keeps the index in range.
  if (text.size() <= scheme.size() + 1 || text[scheme.size()] != ':') return false;
  return ascii::iequals(text.substr(0, scheme.size()), scheme);
}

std::vector<std::string> links_in_args(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> links;
  for (const auto& a : args)
    if (is_link_of(a, scheme)) links.push_back(a);
  return links;
}

std::string encode_instance_message(const InstanceMessage& message) {
  nlohmann::json j;
  if (message.reopen()) {
    j = {{"kind", "reopen"}};
  } else {
    j = {{"kind", "open-url"}, {"urls", message.urls}};
  }
  // Arguments may hold bytes that are not UTF-8; with the default handler dump would throw on
  // them, here they become replacement characters.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<InstanceMessage> decode_instance_message(std::string_view text, std::string_view scheme) {
  if (text.size() > kMaxInstanceMessage) return Err("instance message too long");
  // Parsing without exceptions: malformed text yields a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("instance message is not a JSON object");
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return Err("instance message without kind");
  if (*kind == "reopen") return InstanceMessage{};
  if (*kind != "open-url") return Err("unknown instance message " + kind->get<std::string>());
  auto urls = j.find("urls");
  // An empty list is refused, since a message without URLs would read as a reopen.
  if (urls == j.end() || !urls->is_array() || urls->empty()) return Err("open-url message without links");
  InstanceMessage m;
  // One foreign link rejects the whole message, including the links before it.
  for (const auto& u : *urls) {
    if (!u.is_string() || !is_link_of(u.get_ref<const std::string&>(), scheme))
      return Err("open-url message with a foreign link");
    m.urls.push_back(u.get<std::string>());
  }
  return m;
}

}  // namespace tavrine::shell
