/*
 * Turns page messages into calls, and native values into the JSON text of answers and events. Bad
 * input comes back as an error result, and outgoing text goes through one dump helper.
 */
#include "shell/bridge_protocol.h"

namespace tavrine::shell {
namespace {

// Texts from the system (file names, service messages) need not be valid UTF-8; a dump
// must never throw over them.
std::string dump(const nlohmann::ordered_json& j) {
  // -1 keeps the text on one line, false leaves non-ASCII characters unescaped, and replace turns
  // bad bytes into U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<Call> parse_call(std::string_view text) {
  // With exceptions off, bad JSON yields a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Err("invalid bridge message: not JSON");
  if (!j.is_object()) return Err("invalid bridge message: expected an object");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return Err("invalid bridge message: missing command name");
  Call call;
  call.command = cmd->get<std::string>();
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
    if (!args->is_object()) return Err("invalid args for command " + call.command + ": expected an object");
    call.args = std::move(*args);
  }
  return call;
}

std::string ok_envelope(const nlohmann::ordered_json& value) {
  return dump(nlohmann::ordered_json{{"ok", true}, {"value", value}});
}

std::string error_envelope(std::string_view error) {
  return dump(nlohmann::ordered_json{{"ok", false}, {"error", std::string(error)}});
}

std::string event_payload_text(const nlohmann::ordered_json& payload) { return dump(payload); }

// A name such as "plugin:x" counts even if no such command exists, so it is not looked up in the
// application's table.
bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

}  // namespace tavrine::shell
