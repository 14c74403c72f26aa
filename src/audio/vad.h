#pragma once
// Streaming voice-activity detection: decides once per recording whether it holds speech.
// The detector fails open: whenever it cannot run (no runtime, no model, an inference
// error) the stream disables itself and the recording counts as speech, so a missing
// model never swallows a dictation.
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavrine::audio::vad {

inline constexpr std::size_t kChunk = 512;
inline constexpr std::size_t kContext = 64;
inline constexpr std::size_t kInput = kContext + kChunk;
inline constexpr std::size_t kState = 256;
inline constexpr float kSpeechThreshold = 0.5f;

using State = std::array<float, kState>;

struct Inference {
  float probability = 0.0f;
  State state{};
};

// One inference step of the model: 64 samples of context plus a 512-sample chunk, and the
// recurrent state.
class VadInferer {
 public:
  virtual ~VadInferer() = default;
  virtual Result<Inference> infer(std::span<const float> input, std::span<const float> state) = 0;
};

// The shared model session, locked for as long as the lease lives. Without an inferer,
// `error` says why the session cannot be had.
struct SessionLease {
  std::unique_lock<std::mutex> lock;
  VadInferer* inferer = nullptr;
  std::string error;
};

// What a stream needs of the process: the runtime, loaded once, and the one model session.
class VadEngine {
 public:
  virtual ~VadEngine() = default;
  // Makes sure the runtime loader has run; when the runtime is unavailable, logs and
  // records the notice.
  virtual void init_runtime() = 0;
  // Locks the session and loads the model into it when it is still empty.
  virtual SessionLease lease_session() = 0;
};

// The process's ONNX Runtime engine (loaded with dlopen on first use).
VadEngine& ort_engine();

// One per recording, owned by its encoder thread.
class VadStream {
 public:
  VadStream();
  explicit VadStream(VadEngine& engine);

  // 16 kHz mono samples, any count. Never fails: problems end in disabled() and a log record.
  void push(std::span<const float> samples);

  bool speech_detected() const { return speech_detected_; }
  bool disabled() const { return disabled_; }
  // The recording's verdict: speech heard, or the detector could not run.
  bool has_speech() const { return speech_detected_ || disabled_; }

 private:
  void disable_with(std::string_view what, const std::string& why);

  VadEngine* engine_;
  std::vector<float> pending_;
  State state_{};
  std::array<float, kContext> context_{};
  std::array<float, kInput> input_{};
  bool speech_detected_ = false;
  bool disabled_ = false;
};

// Keeps `message` as the process's one notice of why detection could not run, unless a
// notice was already recorded in this process (taken or not).
void note_unavailable(std::string message);
// The recorded notice, emptied; nothing when none is waiting.
std::optional<std::string> take_unavailable_notice();

}  // namespace tavrine::audio::vad
