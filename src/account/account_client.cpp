/*
 * Talks to the account service about the stored token and turns what comes back into plain values.
 * Network work and judgement are kept apart: probe_with and probe_delete_account send a request
 * and reduce the answer to an outcome, while decide_session_status, classify_delete_response and
 * decide_delete_account map values to values without touching the network or the token. The shared
 * state is the token held by the session module, loaded afresh by each operation.
 * check_session_status is the path that acts on a probe: load, probe, decide, then drop the token
 * if told to.
 */
#include "account/account_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "account/http_status.h"
#include "account/session.h"
#include "account/text.h"
#include "base/log.h"
#include "i18n/error_codes.h"

namespace tavrine::auth {
namespace {
constexpr auto kLogTarget = "tavrine_lib::auth";

using json::Json;
using json::OrderedJson;

// Repeats are rejected for these keys only. A new SessionInfo field needs its JSON name here as
// well as in parse_session_info and to_json, or a repeated value for it would pass unnoticed.
constexpr std::array<std::string_view, 7> kSessionInfoKeys = {"email", "role",   "logged_in", "banned",
                                                               "plan",  "source", "planLabel"};

http::Request authorized(std::string method, const config::Config& config, std::string_view path,
                         const std::string& token) {
  http::Request req;
  req.method = std::move(method);
  req.url = http::service_url(config.api.server_url, path);
  req.headers.push_back({"Authorization", "Bearer " + token});
  return req;
}

// Reads `key` of `object` into `out`. Absent keys leave `out` alone unless `required`;
// `nullable` fields read null as absent.
template <class T>
Status read_field(const Json& object, std::string_view key, T& out, bool required, bool nullable) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return Err(fmt::format("missing field `{}`", key));
    return {};
  }
  // Leaving `out` alone keeps an optional field empty. A null for a field that is not nullable,
  // such as `role`, goes on to the type check and fails there.
  if (it->is_null() && nullable) return {};
  using Value = std::conditional_t<std::is_same_v<T, std::optional<bool>> || std::is_same_v<T, bool>, bool, std::string>;
  // bool and optional<bool> need a JSON boolean, and everything else is read as a string. Nothing
  // is converted, so `"logged_in": 1` is an error and not true.
  const bool right_type = std::is_same_v<Value, bool> ? it->is_boolean() : it->is_string();
  if (!right_type) {
    return Err(fmt::format("invalid type: {}, expected {} for `{}`", json::type_name(*it),
                           std::is_same_v<Value, bool> ? "a boolean" : "a string", key));
  }
  out = it->template get<Value>();
  return {};
}

// The pointer leads into `value`, so it is good only while `value` lives unchanged. A non-object
// gives null just like a missing key.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string debug_quoted(std::string_view s) { return fmt::format("{:?}", s); }

}  // namespace

std::string default_role() { return "user"; }
std::string default_plan() { return "free"; }

Result<SessionInfo> parse_session_info(std::string_view body) {
  auto doc = json::parse_object(body);
  if (!doc.ok()) return Err(doc.error());
  // Checked before the fields are read, because the lookups below yield a single value per key and
  // could not show a second one.
  for (const auto& key : doc->duplicate_keys) {
    if (std::find(kSessionInfoKeys.begin(), kSessionInfoKeys.end(), key) != kSessionInfoKeys.end())
      return Err(fmt::format("duplicate field `{}`", key));
  }
  const Json& o = doc->object;
  SessionInfo info;
  // The braced list runs all seven reads from left to right before the loop looks at the first
  // result. The earliest failure in this order is reported: a numeric `role` together with no
  // `email` answers with the missing `email`.
  for (auto st : {read_field(o, "email", info.email, true, false), read_field(o, "role", info.role, false, false),
                  read_field(o, "logged_in", info.logged_in, true, false),
                  read_field(o, "banned", info.banned, false, true), read_field(o, "plan", info.plan, false, false),
                  read_field(o, "source", info.source, false, true),
                  read_field(o, "planLabel", info.plan_label, false, true)}) {
    if (!st.ok()) return Err(st.error());
  }
  return info;
}

OrderedJson to_json(const SessionInfo& info) {
  // OrderedJson keeps insertion order, so the assignments below also set the order of the keys in
  // the output.
  OrderedJson j;
  j["email"] = info.email;
  j["role"] = info.role;
  j["logged_in"] = info.logged_in;
  j["banned"] = info.banned ? OrderedJson(*info.banned) : OrderedJson(nullptr);
  j["plan"] = info.plan;
  j["source"] = info.source ? OrderedJson(*info.source) : OrderedJson(nullptr);
  j["planLabel"] = info.plan_label ? OrderedJson(*info.plan_label) : OrderedJson(nullptr);
  return j;
}

SessionStatus SessionStatus::authenticated(SessionInfo info) {
  SessionStatus s;
  s.state = State::Authenticated;
  s.info = std::move(info);
  return s;
}

SessionStatus SessionStatus::unauthenticated() { return SessionStatus{}; }

SessionStatus SessionStatus::unknown(std::string reason) {
  SessionStatus s;
  s.state = State::Unknown;
  s.reason = std::move(reason);
  return s;
}

OrderedJson to_json(const SessionStatus& status) {
  OrderedJson j;
  switch (status.state) {
    case SessionStatus::State::Authenticated:
      j["state"] = "authenticated";
      j["info"] = to_json(status.info.value_or(SessionInfo{}));
      break;
    case SessionStatus::State::Unauthenticated:
      j["state"] = "unauthenticated";
      break;
    case SessionStatus::State::Unknown:
      j["state"] = "unknown";
      j["reason"] = status.reason;
      break;
  }
  return j;
}

std::string debug_text(const DeleteAccountOutcome& outcome) {
  using K = DeleteAccountOutcome::Kind;
  switch (outcome.kind) {
    case K::NoToken: return "NoToken";
    case K::NoServerUrl: return "NoServerUrl";
    case K::Network: return "Network";
    case K::Timeout: return "Timeout";
    case K::SessionExpired: return "SessionExpired";
    case K::ServerMessage: return fmt::format("ServerMessage({})", debug_quoted(outcome.message));
    case K::Incomplete: {
      std::vector<std::string> items;
      for (const auto& e : outcome.errors) items.push_back(debug_quoted(e));
      return fmt::format("Incomplete([{}])", fmt::join(items, ", "));
    }
    case K::HttpStatus: return fmt::format("HttpStatus({})", outcome.status);
    case K::Deleted: return "Deleted";
  }
  return "Unknown";
}

// The probe with the token already loaded.
static SessionProbe probe_with(const config::Config& config, const http::HttpClient& client, const std::string& token) {
  using K = SessionProbe::Kind;
  if (config.api.server_url.empty()) return {K::NoServerUrl, {}, {}};
  auto req = authorized("GET", config, "/session", token);
  req.wants_body = http::is_success;
  auto outcome = client.send(std::move(req));
  if (auto* failure = std::get_if<http::Failure>(&outcome)) {
    // An address the token may not go to is as good as none: nothing was sent.
    return {failure->kind == http::FailureKind::Refused ? K::NoServerUrl : K::Network, failure->message, {}};
  }
  const auto& res = std::get<http::Response>(outcome);
  // Must come before the general status test: as Http it would end as Unknown, and the refused
  // token would stay stored.
  if (res.status == 401) return {K::Expired, {}, {}};
  if (!http::is_success(res.status)) return {K::Http, "http " + http::status_text(res.status), {}};
  if (res.body_error) return {K::Parse, *res.body_error, {}};
  auto info = parse_session_info(res.body);
  if (!info.ok()) return {K::Parse, info.error(), {}};
  if (!info->logged_in) return {K::NotLoggedIn, {}, {}};
  return {K::Authenticated, {}, std::move(*info)};
}

SessionProbe probe_session(const config::Config& config, const http::HttpClient& client) {
  using K = SessionProbe::Kind;
  auto token = session::load_token();
  if (!token) return {K::NoToken, {}, {}};
  return probe_with(config, client, *token);
}

// Only Expired and NotLoggedIn set `remove_session`, since there the service itself has spoken
// about the token. Transport errors, other statuses and unreadable bodies give Unknown and keep
// it, so after a 503 the next check can succeed with the same token.
SessionDecision decide_session_status(const SessionProbe& probe) {
  using K = SessionProbe::Kind;
  switch (probe.kind) {
    case K::NoToken: return {SessionStatus::unauthenticated(), false};
    case K::NoServerUrl:
      return {SessionStatus::unknown(probe.text.empty() ? "server_url not configured" : probe.text), false};
    case K::Network: return {SessionStatus::unknown("network: " + probe.text), false};
    case K::Expired: return {SessionStatus::unauthenticated(), true};
    case K::Http: return {SessionStatus::unknown(probe.text), false};
    case K::Parse: return {SessionStatus::unknown("parse: " + probe.text), false};
    case K::Authenticated: return {SessionStatus::authenticated(probe.info), false};
    case K::NotLoggedIn: return {SessionStatus::unauthenticated(), true};
  }
  return {SessionStatus::unknown("unexpected probe outcome"), false};
}

SessionStatus check_session_status(const config::Config& config, const http::HttpClient& client) {
  auto token = session::load_token();
  if (!token) return decide_session_status({SessionProbe::Kind::NoToken, {}, {}}).status;
  auto decision = decide_session_status(probe_with(config, client, *token));
  // Passes the probed token along instead of deleting outright. Another sign-in may have stored a
  // new token while the request ran, and this answer says nothing about that one.
  if (decision.remove_session) session::delete_token_if_current(*token);
  return decision.status;
}

// Folds Unauthenticated and Unknown into nothing; a caller that must tell an outage from a
// signed-out user needs check_session_status.
std::optional<SessionInfo> check_session(const config::Config& config, const http::HttpClient& client) {
  auto status = check_session_status(config, client);
  if (status.state == SessionStatus::State::Authenticated) return status.info;
  return std::nullopt;
}

DeleteAccountOutcome probe_delete_account(const config::Config& config, const http::HttpClient& client) {
  using K = DeleteAccountOutcome::Kind;
  auto token = session::load_token();
  if (!token) return {K::NoToken, {}, {}, 0};
  if (config.api.server_url.empty()) return {K::NoServerUrl, {}, {}, 0};

  // Sets no `wants_body` predicate, unlike the probe: classify_delete_response also looks into the
  // bodies of failed answers for `message` and `errors`.
  auto outcome = client.send(authorized("DELETE", config, "/user/me", *token));
  if (auto* failure = std::get_if<http::Failure>(&outcome)) {
    LOG_ERROR("Account delete request failed: {}", failure->message);
    switch (failure->kind) {
      case http::FailureKind::Timeout: return {K::Timeout, {}, {}, 0};
      case http::FailureKind::Refused: return {K::NoServerUrl, {}, {}, 0};
      case http::FailureKind::Network: break;
    }
    return {K::Network, {}, {}, 0};
  }
  const auto& res = std::get<http::Response>(outcome);
  // An unreadable body is treated as empty text, so the status still decides: 401 is
  // SessionExpired, a 500 is HttpStatus(500), and a 200 is Incomplete, never Deleted.
  const std::string body = res.body_error ? std::string() : text::decode_utf8_lossy(res.body);
  const auto status = static_cast<std::uint16_t>(res.status);
  auto result = classify_delete_response(status, body);
  switch (result.kind) {
    case K::Deleted: LOG_INFO("Account deleted on server"); break;
    case K::Incomplete:
      LOG_ERROR(
          "Account delete NOT confirmed (http {}); server errors: [{}]. Local data left untouched so the user can "
          "retry.",
          status, fmt::join(result.errors, ", "));
      break;
    default: LOG_ERROR("Account delete failed (http {}): {}", status, debug_text(result)); break;
  }
  return result;
}

// A 401 is settled by its number alone. Other failures are tried for the service's message, then
// for an explicit `ok: false`, and last give the bare status. For a success status only the body
// counts, and anything short of a clear yes is Incomplete.
DeleteAccountOutcome classify_delete_response(std::uint16_t status, std::string_view body) {
  using K = DeleteAccountOutcome::Kind;
  auto parsed = json::parse(body);
  const Json* doc = parsed.ok() ? &*parsed : nullptr;
  auto ok_member = [&]() -> const Json* { return doc ? member(*doc, "ok") : nullptr; };

  if (status == 401) return {K::SessionExpired, {}, {}, 0};
  if (!http::is_success(status)) {
    if (const std::string* message = doc ? json::string_member(*doc, "message") : nullptr) {
      // A message of white space alone is passed over. A 409 with `{"message":"
      // ","ok":false,"errors":["a"]}` therefore ends as Incomplete(["a"]), and without the `ok`
      // key as HttpStatus(409).
      if (auto trimmed = text::trim_white_space(*message); !trimmed.empty())
        return {K::ServerMessage, std::string(trimmed), {}, 0};
    }
    if (const Json* ok = ok_member(); ok && ok->is_boolean() && !ok->get<bool>())
      return {K::Incomplete, {}, parse_delete_errors(*doc), 0};
    return {K::HttpStatus, {}, {}, status};
  }
  if (!doc) return {K::Incomplete, {}, {}, 0};
  // Only the boolean true confirms a deletion. A 200 with `"ok": "true"` is Incomplete, so the
  // account is not reported as gone without proof.
  if (const Json* ok = ok_member(); ok && ok->is_boolean() && ok->get<bool>()) return {K::Deleted, {}, {}, 0};
  return {K::Incomplete, {}, parse_delete_errors(*doc), 0};
}

// Items that are not strings are skipped one by one: `["a", 3, "b"]` gives "a" and "b".
std::vector<std::string> parse_delete_errors(const Json& value) {
  std::vector<std::string> out;
  const Json* errors = member(value, "errors");
  if (!errors || !errors->is_array()) return out;
  for (const auto& item : *errors)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

Status decide_delete_account(const DeleteAccountOutcome& outcome) {
  using K = DeleteAccountOutcome::Kind;
  switch (outcome.kind) {
    case K::Deleted: return {};
    case K::NoToken: return Err(i18n::err_with_args("dashboard.account.please_log_in"));
    case K::NoServerUrl: return Err(i18n::err_with_args("error.server_error", {"no_server_url"}));
    case K::Network: return Err(i18n::err_with_args("error.network"));
    case K::Timeout: return Err(i18n::err_with_args("error.timeout"));
    case K::SessionExpired: return Err(i18n::err_with_args("error.session_expired"));
    // Passed on as the service wrote it, already trimmed by classify_delete_response; the other
    // failures go through the i18n catalogue by key.
    case K::ServerMessage: return Err(outcome.message);
    case K::Incomplete: return Err(i18n::err_with_args("error.delete_incomplete"));
    case K::HttpStatus: return Err(i18n::err_with_args("error.server_error", {std::to_string(outcome.status)}));
  }
  return Err(i18n::err_with_args("error.network"));
}

void logout(const config::Config& config, const http::HttpClient& client) {
  // Loaded first because the revocation needs the token, which the local sign-out below removes.
  // Without a token or a server address only the local part runs.
  auto token = session::load_token();
  if (token && !config.api.server_url.empty()) {
    auto req = authorized("DELETE", config, "/session", *token);
    req.wants_body = [](int) { return false; };
    (void)client.send(std::move(req));  // whatever the service says, the user is signed out here
  }
  session::delete_token();
  LOG_INFO("Logged out (session revoked)");
}

}  // namespace tavrine::auth
