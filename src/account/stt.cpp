/*
 * Turns one recording into a transcript or a single error text. transcribe_precompressed answers
 * empty or very short audio locally and loads the session token, then transcribe_via_worker builds
 * the form, sends it and sorts the outcome. Transport failures are mapped there, while answers
 * with a non-success status go through classify_transcribe_response, which only judges and touches
 * no state. The one lasting side effect is removing the stored token when the service rejects it.
 */
#include "account/stt.h"

#include "base/ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "account/dictionary.h"
#include "account/http_status.h"
#include "account/session.h"
#include "account/text.h"
#include "base/log.h"
#include "i18n/error_codes.h"

namespace tavrine::stt {
namespace {
constexpr auto kLogTarget = "tavrine_lib::stt";

// A header value the service meant as text: tab and visible ASCII with spaces only.
std::optional<std::string_view> text_header(const http::Response& res, std::string_view name) {
  auto value = res.header(name);
  if (!value) return std::nullopt;
  const bool plain = std::all_of(value->begin(), value->end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
  // One byte outside that range drops the whole header, so a damaged value counts as absent and
  // never reaches the log or the diagnostics.
  if (!plain) return std::nullopt;
  return value;
}

// A captive portal or a proxy answers with a page of its own, often with 200: by its media
// type, or by how the body begins when it claims to be text.
bool is_html_page(const http::Response& res) {
  if (auto type = res.header("content-type")) {
    // Parameters are cut off before comparing: "text/html; charset=utf-8" becomes "text/html".
    // Without a semicolon, find gives npos and substr keeps the whole value.
    const auto media = text::trim_white_space(type->substr(0, type->find(';')));
    for (std::string_view html : {"text/html", "application/xhtml+xml"})
      if (ascii::iequals(media, html)) return true;
  }
  std::string_view body = res.body;
  // A byte order mark or leading blanks would otherwise hide the opening tag from the prefix tests
  // below.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\r' || body.front() == '\n'))
    body.remove_prefix(1);
  return ascii::istarts_with(body, "<!doctype html") || ascii::istarts_with(body, "<html");
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes, while digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

SttDiagnostics SttDiagnostics::from_header_strs(std::optional<std::string_view> model,
                                                std::optional<std::string_view> latency) {
  SttDiagnostics d;
  if (model) d.stt_model = std::string(*model);
  // A malformed latency leaves the field empty; it never fails the transcription.
  if (latency) d.stt_latency_ms = parse_u64(*latency);
  return d;
}

json::OrderedJson to_json(const SttDiagnostics& diagnostics) {
  json::OrderedJson j = json::OrderedJson::object();
  if (diagnostics.stt_model) j["stt_model"] = *diagnostics.stt_model;
  if (diagnostics.stt_latency_ms) j["stt_latency_ms"] = *diagnostics.stt_latency_ms;
  return j;
}

std::chrono::seconds request_timeout(double duration_secs) {
  // NaN needs its own test because std::max(NaN, 0.0) returns NaN, and converting that to an
  // integer is undefined.
  double d = std::isnan(duration_secs) ? 0.0 : std::max(duration_secs, 0.0);
  // A duration no recording can have would overflow the arithmetic below.
  d = std::min(d, 1e12);
  // Rounded up: 10 s of audio gives ceil(3.33) = 4, so 64 s in total.
  return std::chrono::seconds(60 + static_cast<std::int64_t>(std::ceil(d / 3.0)));
}

Result<Transcript> transcribe_precompressed(std::string audio, double duration_secs, const config::Config& config,
                                            const http::HttpClient& client) {
  // Empty and too short recordings succeed with an empty text. Both checks come before the token
  // is loaded, so they give the same answer when signed out.
  if (audio.empty()) return Transcript{};
  if (duration_secs < 0.25) {
    LOG_INFO("Audio too short ({:.1f}s), skipping STT", duration_secs);
    return Transcript{};
  }
  LOG_INFO("Pre-compressed OGG Opus: {} bytes, {:.1f}s", audio.size(), duration_secs);
  auto token = session::load_token();
  if (!token) return Err(i18n::err_with_args("dashboard.account.please_log_in"));
  LOG_INFO("STT via Worker proxy");
  return transcribe_via_worker(std::move(audio), duration_secs, config, *token, client);
}

Result<Transcript> transcribe_via_worker(std::string audio, double duration_secs, const config::Config& config,
                                         const std::string& token, const http::HttpClient& client) {
  if (config.api.server_url.empty()) return Err("server_url not configured");
  http::Request req;
  req.method = "POST";
  req.url = http::service_url(config.api.server_url, "/transcribe");
  req.headers.push_back({"Authorization", "Bearer " + token});
  // The audio is moved, not copied, so `audio` is empty from here on.
  http::FormPart file{"file", std::move(audio), "audio.ogg", "audio/ogg"};
  const std::string prompt = dictionary::build_prompt_fragment();
  req.form.push_back({"language", config.behavior.language, "", ""});
  req.form.push_back(std::move(file));
  if (!prompt.empty()) req.form.push_back({"prompt", prompt, "", ""});
  const std::string model = config::resolve_stt_model(config.api.model, config.behavior.language, duration_secs);
  // An empty prompt or model is left out of the form rather than sent as an empty field.
  if (!model.empty()) req.form.push_back({"model", model, "", ""});
  const auto timeout = request_timeout(duration_secs);
  req.timeout = timeout;

  auto outcome = client.send(std::move(req));
  if (auto* failure = std::get_if<http::Failure>(&outcome)) {
    // A refusal keeps its own message as the error text; the other failures become translatable
    // codes and their details go only to the log.
    if (failure->kind == http::FailureKind::Refused) {
      LOG_ERROR("Worker request refused: {}", failure->message);
      return Err(failure->message);
    }
    if (failure->kind == http::FailureKind::Timeout) {
      LOG_ERROR("Worker STT timed out ({}s): {}", timeout.count(), failure->message);
      return Err(i18n::err_with_args("error.timeout"));
    }
    LOG_ERROR("Worker request error: {}", failure->message);
    return Err(i18n::err_with_args("error.network"));
  }
  const auto& res = std::get<http::Response>(outcome);

  if (http::is_success(res.status)) {
    // Checked before the body is used, or a portal's login page would be returned as dictated
    // text.
    if (is_html_page(res)) {
      LOG_ERROR("Worker answered {} with an HTML page, not a transcript", res.status);
      return Err(i18n::err_with_args("error.server_error", {std::to_string(res.status)}));
    }
    auto diagnostics =
        SttDiagnostics::from_header_strs(text_header(res, "x-stt-model"), text_header(res, "x-stt-latency-ms"));
    if (diagnostics.stt_model)
      LOG_INFO("STT diagnostics: model={} latency={}ms", *diagnostics.stt_model, diagnostics.stt_latency_ms.value_or(0));
    // A body that broke off is an error even with a success status, so a partial transcript is
    // never passed on as complete.
    if (res.body_error) return Err(fmt::format("Response read error: {}", *res.body_error));
    const std::string body = text::decode_utf8_lossy(res.body);
    return Transcript{std::string(text::trim_end_white_space(body)), std::move(diagnostics)};
  }

  // Here an unreadable body just counts as empty, because the status alone can decide: a 401 still
  // ends the session.
  const std::string body = res.body_error ? std::string() : text::decode_utf8_lossy(res.body);
  auto verdict = classify_transcribe_response(static_cast<std::uint16_t>(res.status), body);
  if (verdict.kind == TranscribeVerdict::Kind::SessionExpired) {
    // Passing the token this request used, not the one stored now, keeps a newer sign-in intact.
    session::delete_token_if_current(token);
    return Err(i18n::err_with_args("error.session_expired"));
  }
  return Err(verdict.error);
}

TranscribeVerdict classify_transcribe_response(std::uint16_t status, std::string_view body) {
  using K = TranscribeVerdict::Kind;
  if (http::is_success(status)) return {K::Success, {}};
  if (status == 401) return {K::SessionExpired, {}};
  // A body that is not JSON is no failure of its own; it only means that no code or message can be
  // taken from it.
  auto parsed = json::parse(body);
  if (status == 403) {
    // For 403 only `code` is read, and a `message` is ignored. A missing or non-string code gives
    // "blocked:UNKNOWN".
    const std::string* code = parsed.ok() ? json::string_member(*parsed, "code") : nullptr;
    return {K::Error, "blocked:" + (code ? *code : std::string("UNKNOWN"))};
  }
  if (const std::string* message = parsed.ok() ? json::string_member(*parsed, "message") : nullptr) {
    // A message of nothing but white space falls through to the generic text, so the user never
    // gets an empty error.
    if (auto trimmed = text::trim_white_space(*message); !trimmed.empty()) return {K::Error, std::string(trimmed)};
  }
  return {K::Error, fmt::format("Worker API error ({}): {}", status, body)};
}

}  // namespace tavrine::stt
