#include "app/transcription.h"

#include "account/config.h"
#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

Result<Transcript> ServiceTranscriber::transcribe_precompressed(std::string audio, double duration_secs) {
  // The defaults would name a server the user may never have chosen: the recording and the
  // token go nowhere until the settings can be read again.
  auto config = config::load_readable_config();
  if (!config) return Err("config.toml cannot be read, so the service address is unknown");
  return stt::transcribe_precompressed(std::move(audio), duration_secs, *config);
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
