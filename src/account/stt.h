#pragma once
// The transcription request: one finished recording goes to the service once, and every
// possible answer becomes either the transcript or one error text ("err:" code, "blocked:"
// code, the service's own message, or a plain English text).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/config.h"
#include "account/http_client.h"
#include "account/json_util.h"
#include "base/result.h"

namespace tavrine::stt {

// What the service said about its work, from its response headers.
struct SttDiagnostics {
  std::optional<std::string> stt_model;            // x-stt-model
  std::optional<std::uint64_t> stt_latency_ms;     // x-stt-latency-ms

  // The model as it came (not trimmed); the latency only when it is an unsigned decimal
  // number ("+" allowed in front) that fits 64 bits.
  static SttDiagnostics from_header_strs(std::optional<std::string_view> model,
                                         std::optional<std::string_view> latency);
  bool operator==(const SttDiagnostics&) const = default;
};

// {"stt_model":...,"stt_latency_ms":...}, absent fields left out.
json::OrderedJson to_json(const SttDiagnostics& diagnostics);

struct Transcript {
  std::string text;  // may be empty: an empty dictation, not a failure
  SttDiagnostics diagnostics;
};

// The time-out of the whole exchange: 60 s plus one second per started three seconds of audio.
std::chrono::seconds request_timeout(double duration_secs);

// The local checks, then the request. `audio` is the complete Ogg Opus file.
Result<Transcript> transcribe_precompressed(std::string audio, double duration_secs, const config::Config& config,
                                            const http::HttpClient& client = get_http_client());

// The HTTP exchange with the service's transcription endpoint.
Result<Transcript> transcribe_via_worker(std::string audio, double duration_secs, const config::Config& config,
                                         const std::string& token,
                                         const http::HttpClient& client = get_http_client());

// How a status and body end a transcription that got an answer.
struct TranscribeVerdict {
  enum class Kind { Success, SessionExpired, Error };
  Kind kind = Kind::Success;
  std::string error;  // Error

  bool operator==(const TranscribeVerdict&) const = default;
};
TranscribeVerdict classify_transcribe_response(std::uint16_t status, std::string_view body);

}  // namespace tavrine::stt
