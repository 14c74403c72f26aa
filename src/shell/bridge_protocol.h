#pragma once
// The wire format between the page-side host script and the native side. Calls arrive as
// JSON text {"cmd": name, "args": {...}}; answers leave as an envelope {"ok":true,"value":v}
// or {"ok":false,"error":"text"}, so the page rejects with the bare text (WebKit's own
// error reply would prefix it). Events travel as a name and a JSON payload text, handed to
// the page as call arguments and never written into script source. Answers and payloads keep
// their members in the order they were built, which is the order the pages are promised.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::shell {

struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
};

// Refuses anything that is not an object with a string "cmd" and, when present, an
// object "args"; a missing or null "args" means no arguments.
Result<Call> parse_call(std::string_view text);

std::string ok_envelope(const nlohmann::ordered_json& value);
std::string error_envelope(std::string_view error);

// The payload as the page receives it: JSON text, "null" for no payload.
std::string event_payload_text(const nlohmann::ordered_json& payload);

// Shell commands are "plugin:" + area + "|" + command; everything else is the application's.
bool is_shell_command(std::string_view name);

}  // namespace tavrine::shell
