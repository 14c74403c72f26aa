#pragma once
// The account conversation with the service: the session probe and its three-state status,
// account deletion with the classification of every answer, and logout. Every failure ends
// as a value; only a 401 or a logged-out answer to the probe signs the user out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.h"
#include "account/http_client.h"
#include "account/json_util.h"
#include "base/result.h"

namespace tavrine::auth {

std::string default_role();  // "user"
std::string default_plan();  // "free"

// The account record the service returns from the session probe.
struct SessionInfo {
  std::string email;
  std::string role = default_role();
  bool logged_in = false;
  std::optional<bool> banned;
  std::string plan = default_plan();
  std::optional<std::string> source;
  std::optional<std::string> plan_label;  // JSON key planLabel

  bool operator==(const SessionInfo&) const = default;
};

// One JSON object; unknown keys are ignored, a known key given twice, of the wrong type or
// (for email and logged_in) missing makes the whole body unreadable.
Result<SessionInfo> parse_session_info(std::string_view body);
// All seven keys in their fixed order; absent optional fields are null.
json::OrderedJson to_json(const SessionInfo& info);

// The outcome of one session probe.
struct SessionProbe {
  enum class Kind { NoToken, NoServerUrl, Network, Expired, Http, Parse, Authenticated, NotLoggedIn };
  Kind kind = Kind::NoToken;
  std::string text;  // Network: the client's error; Http: "http 503 Service Unavailable"; Parse: the error;
                     // NoServerUrl: why the address was refused (empty when there is none)
  SessionInfo info;  // Authenticated
};

struct SessionStatus {
  enum class State { Authenticated, Unauthenticated, Unknown };
  State state = State::Unauthenticated;
  std::optional<SessionInfo> info;  // Authenticated
  std::string reason;               // Unknown: plain English, not a catalogue key

  static SessionStatus authenticated(SessionInfo info);
  static SessionStatus unauthenticated();
  static SessionStatus unknown(std::string reason);
  bool operator==(const SessionStatus&) const = default;
};

// {"state":"authenticated","info":{...}}, {"state":"unauthenticated"} or
// {"state":"unknown","reason":"..."}.
json::OrderedJson to_json(const SessionStatus& status);

struct SessionDecision {
  SessionStatus status;
  bool remove_session = false;  // delete the local token and e-mail files
};

struct DeleteAccountOutcome {
  enum class Kind { NoToken, NoServerUrl, Network, Timeout, SessionExpired, ServerMessage, Incomplete, HttpStatus, Deleted };
  Kind kind = Kind::NoToken;
  std::string message;              // ServerMessage
  std::vector<std::string> errors;  // Incomplete: the service's error items
  std::uint16_t status = 0;         // HttpStatus

  bool operator==(const DeleteAccountOutcome&) const = default;
};

// The value's name, with its payload in parentheses: ServerMessage("text"),
// Incomplete(["a", "b"]), HttpStatus(500).
std::string debug_text(const DeleteAccountOutcome& outcome);

// Asks the service whether the stored token still stands for a logged-in account.
SessionProbe probe_session(const config::Config& config, const http::HttpClient& client = stt::get_http_client());
SessionDecision decide_session_status(const SessionProbe& probe);
// Probe, decide and, when the decision says so, sign out locally.
SessionStatus check_session_status(const config::Config& config,
                                   const http::HttpClient& client = stt::get_http_client());
// The account record when the service confirms the session; nothing otherwise.
std::optional<SessionInfo> check_session(const config::Config& config,
                                         const http::HttpClient& client = stt::get_http_client());

DeleteAccountOutcome probe_delete_account(const config::Config& config,
                                          const http::HttpClient& client = stt::get_http_client());
DeleteAccountOutcome classify_delete_response(std::uint16_t status, std::string_view body);
// The text items of the array under `errors`, in order; anything else gives none.
std::vector<std::string> parse_delete_errors(const json::Json& value);
// Nothing for a confirmed deletion, else the text the dashboard shows.
Status decide_delete_account(const DeleteAccountOutcome& outcome);

// Revokes the session on the service (outcome ignored) and always signs out locally.
void logout(const config::Config& config, const http::HttpClient& client = stt::get_http_client());

}  // namespace tavrine::auth
