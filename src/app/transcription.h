#pragma once
// One transcription run for a finished recording: the service request, blocking the calling
// worker thread until it ends, and its answer sorted into failure, empty or transcript.
#include <optional>
#include <string>

#include "account/stt.h"
#include "base/result.h"

namespace tavrine::app {

using stt::Transcript;

// The service's transcription request for an Ogg Opus recording. Blocking; its failure texts
// are "err:" texts, "blocked:" texts, the service's own message or an internal message.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual Result<Transcript> transcribe_precompressed(std::string audio, double duration_secs) = 0;
};

// The service at `server_url` of the settings as they are at the moment of the request.
class ServiceTranscriber : public Transcriber {
 public:
  Result<Transcript> transcribe_precompressed(std::string audio, double duration_secs) override;
};

// Nothing when the service returned an empty transcript or nothing was sent.
Result<std::optional<Transcript>> process_recording_precompressed(Transcriber& transcriber, std::string audio,
                                                                  double duration_secs);

}  // namespace tavrine::app
