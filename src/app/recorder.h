#pragma once
// What the dictation asks of the audio recorder: start on a device, stop with the finished
// file, and the live values the watchdog and the waveform read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tavrine::app {

inline constexpr std::size_t kLevelCount = 128;
using Levels = std::array<float, kLevelCount>;  // oldest first, newest last

// A finished recording. It owns its file: destroying it deletes the file, so a recording
// nobody uses (a cancel, a failed hand-over) never lingers on disk.
class RecordingResult {
 public:
  RecordingResult() = default;
  RecordingResult(std::filesystem::path path, double duration_secs, bool has_speech);
  RecordingResult(RecordingResult&& other) noexcept;
  RecordingResult& operator=(RecordingResult&& other) noexcept;
  RecordingResult(const RecordingResult&) = delete;
  RecordingResult& operator=(const RecordingResult&) = delete;
  ~RecordingResult();

  const std::optional<std::filesystem::path>& path() const { return path_; }
  double duration_secs() const { return duration_secs_; }
  bool has_speech() const { return has_speech_; }

 private:
  void remove_file();
  std::optional<std::filesystem::path> path_;
  double duration_secs_ = 0.0;
  bool has_speech_ = false;
};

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

}  // namespace tavrine::app
