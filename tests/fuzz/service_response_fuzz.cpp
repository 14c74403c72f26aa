// Every reader of a service answer over arbitrary bytes: the session record, the deletion and
// transcription classifiers, the response-header diagnostics, the lossy body decoder and the
// dictionary pull. None may crash; what they hand on must hold up: decoded text is UTF-8,
// classified texts are what the pages can show, and a pulled list must survive being stored
// (the file written from it has to read back as the same list, or the next pull or edit would
// meet an unreadable file).
//
// Input layout: byte 0 picks nothing (all readers run), bytes 1-2 are the status code, the
// rest is the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "require.h"
#include "account/account_client.h"
#include "account/dictionary.h"
#include "account/dictionary_sync.h"
#include "account/stt.h"
#include "account/text.h"
#include "base/utf8.h"

namespace {

using tavrine::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrine;
  if (size < 3) return 0;
  const auto status = static_cast<std::uint16_t>(100 + (data[1] << 8 | data[2]) % 500);
  const std::string_view raw(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::string body = text::decode_utf8_lossy(raw);
  require(utf8::is_valid(body));
  if (utf8::is_valid(raw)) require(body == raw);

  if (auto info = auth::parse_session_info(body); info.ok()) {
    auto status_json = json::dump(auth::to_json(auth::SessionStatus::authenticated(*info)));
    require(json::parse(status_json).ok());
  }

  auto deletion = auth::classify_delete_response(status, body);
  (void)auth::debug_text(deletion);
  auto verdict = auth::decide_delete_account(deletion);
  if (deletion.kind == auth::DeleteAccountOutcome::Kind::Deleted) require(verdict.ok());
  else require(!verdict.ok() && !verdict.error().empty());

  auto transcribe = stt::classify_transcribe_response(status, body);
  require((transcribe.kind == stt::TranscribeVerdict::Kind::Success) == (status >= 200 && status <= 299));
  if (transcribe.kind == stt::TranscribeVerdict::Kind::Error) require(!transcribe.error.empty());

  const auto newline = raw.find('\n');
  auto diagnostics = stt::SttDiagnostics::from_header_strs(raw.substr(0, newline),
                                                           newline == std::string_view::npos
                                                               ? std::optional<std::string_view>()
                                                               : raw.substr(newline + 1));
  (void)json::dump(stt::to_json(diagnostics));

  auto plan = dictionary::parse_pull_response(body);
  if (plan.kind == dictionary::PullPlan::Kind::Replace) {
    auto file = dictionary::serialize_dictionary(plan.dictionary);
    require(file.ok());
    auto back = dictionary::parse_dictionary(*file);
    require(back.ok() && *back == plan.dictionary);
    require(json::parse(dictionary::push_body(plan.dictionary)).ok());
    for (const auto& entry : plan.dictionary.entries) (void)dictionary::normalize_term(entry.term);
  }
  return 0;
}
