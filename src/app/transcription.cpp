#include "app/transcription.h"

#include "account/config.h"
#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

Result<Transcript> ServiceTranscriber::transcribe_precompressed(std::string audio, double duration_secs) {
  return stt::transcribe_precompressed(std::move(audio), duration_secs, config::load_config());
}

Result<std::optional<Transcript>> process_recording_precompressed(Transcriber& transcriber, std::string audio,
                                                                  double duration_secs) {
  LOG_INFO("Calling STT API (pre-compressed)...");
  auto result = transcriber.transcribe_precompressed(std::move(audio), duration_secs);
  if (!result.ok()) return Err(result.error());
  if (result->text.empty()) {
    LOG_INFO("Empty transcription");
    return std::optional<Transcript>();
  }
  LOG_INFO("Transcribed: {}", result->text);
  return std::optional<Transcript>(std::move(*result));
}

}  // namespace tavrine::app
