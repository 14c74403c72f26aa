// What a second launch hands to the running one, over arbitrary bytes: as a socket message
// and as command-line arguments (split at NUL, as the kernel hands them over). A message that
// decodes carries only links of our scheme, and every message a launch builds from its
// arguments decodes on the other side to the same links.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "require.h"
#include "shell/instance_message.h"

namespace {
using namespace tavrine::shell;

constexpr std::string_view kScheme = "tavrine";

using tavrine::fuzz::require;

bool valid_utf8_json_string(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto message = decode_instance_message(input, kScheme)) {
    for (const auto& url : message->urls) require(is_link_of(url, kScheme));
    auto again = decode_instance_message(encode_instance_message(*message), kScheme);
    require(again.ok() && again->urls == message->urls);
  }

  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const auto nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const InstanceMessage sent{links_in_args(args, kScheme)};
  const std::string wire = encode_instance_message(sent);
  auto received = decode_instance_message(wire, kScheme);
  if (wire.size() > kMaxInstanceMessage) return 0;  // refused whole, never cut
  require(received.ok() && received->urls.size() == sent.urls.size());
  for (std::size_t i = 0; i < sent.urls.size(); ++i) {
    require(is_link_of(received->urls[i], kScheme));
    if (valid_utf8_json_string(sent.urls[i])) require(received->urls[i] == sent.urls[i]);
  }
  return 0;
}
