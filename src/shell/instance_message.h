#pragma once
// What a second launch tells the running process over the instance socket: its links of
// our URL scheme, or, without any, that the user wants the program again (reopen).
// One JSON object per connection, at most kMaxInstanceMessage bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrine::shell {

inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

struct InstanceMessage {
  std::vector<std::string> urls;  // empty: reopen
  bool reopen() const { return urls.empty(); }
};

std::string encode_instance_message(const InstanceMessage& message);
// Refuses anything but a well-formed message whose URLs all use `scheme`.
Result<InstanceMessage> decode_instance_message(std::string_view text, std::string_view scheme);

// The command-line arguments that are links of `scheme` ("tavrine://callback?..."), in
// order; the scheme is compared without regard to case, as URLs define it.
std::vector<std::string> links_in_args(const std::vector<std::string>& args, std::string_view scheme);
bool is_link_of(std::string_view text, std::string_view scheme);

}  // namespace tavrine::shell
