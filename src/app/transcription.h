#pragma once
// One transcription run for a finished recording: the service request, blocking the calling
// worker thread until it ends, and its answer sorted into failure, empty or transcript.
#include <optional>
#include <string>

#include "app/stt_diagnostics.h"
#include "base/result.h"

namespace tavrine::app {

struct Transcription {
  std::string text;  // trailing white space already removed by the service client
  std::optional<SttDiagnostics> diagnostics;
};

// The service's transcription request for an Ogg Opus recording. Blocking; its failure texts
// are "err:" texts, "blocked:" texts, the service's own message or an internal message.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual Result<Transcription> transcribe_precompressed(std::string audio, double duration_secs) = 0;
};

// Nothing when the service returned an empty transcript or nothing was sent.
Result<std::optional<Transcription>> process_recording_precompressed(Transcriber& transcriber, std::string audio,
                                                                     double duration_secs);

}  // namespace tavrine::app
