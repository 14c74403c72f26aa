#pragma once
// What the dictation asks of the audio recorder: start on a device, stop with the finished
// file, and the live values the watchdog and the waveform read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/recorder.h"
#include "base/result.h"

namespace tavrine::app {

using audio::kLevelCount;
using audio::Levels;
using audio::RecordingResult;

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Starts recording from `device`, or from the system default. The error may already be
  // an "err:" text.
  virtual Status start(std::optional<std::string> device) = 0;
  // The empty result (no file) when nothing was recording or the recorder did not answer.
  virtual RecordingResult stop() = 0;
  virtual Levels get_levels() const = 0;
  // 16 kHz samples the current recording's encoder has produced: the recording's data clock.
  virtual std::uint64_t samples_16k() const = 0;
  // Set when the current recording's encoder ended with an error.
  virtual bool encoder_failed() const = 0;
};

// The recorder worker thread ("audio-recorder") that owns the input stream.
class WorkerRecorder : public Recorder {
 public:
  explicit WorkerRecorder(std::unique_ptr<audio::AudioRecorder> recorder) : recorder_(std::move(recorder)) {}

  Status start(std::optional<std::string> device) override { return recorder_->start(std::move(device)); }
  RecordingResult stop() override { return recorder_->stop(); }
  Levels get_levels() const override { return recorder_->get_levels(); }
  std::uint64_t samples_16k() const override { return recorder_->samples_16k().load(std::memory_order_acquire); }
  bool encoder_failed() const override { return recorder_->encoder_failed().load(std::memory_order_acquire); }

 private:
  std::unique_ptr<audio::AudioRecorder> recorder_;
};

}  // namespace tavrine::app
