#pragma once
// The dictation recorder: one long-lived worker thread ("audio-recorder") owns the input
// stream, keeps it paused between recordings and serialises Start, Stop and Shutdown. Each
// recording gets an "opus-encoder" thread that writes the Ogg Opus file as it goes.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "audio/capture.h"
#include "audio/streaming_encoder.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/thread.h"

namespace tavrine::audio {

// A finished recording. It owns its file: destroying it deletes the file, so a recording
// that nobody uses (a cancel, a failed hand-over) never lingers on disk.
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

struct RecorderOptions {
  std::shared_ptr<AudioInput> input;  // null: the system's audio input
  EncoderSettings encoder;
  Spawner* spawner = &system_spawner();
  std::chrono::milliseconds reply_timeout{5000};
};

class AudioRecorder {
 public:
  static constexpr std::size_t kBacklogSeconds = 60;

  static Result<std::unique_ptr<AudioRecorder>> create(RecorderOptions options = {});
  // Sends Shutdown and does not wait for the worker.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Starts recording from `device` (a name from list_input_devices), or from the system
  // default. Blocks at most the reply time-out.
  Status start(std::optional<std::string> device);
  // Ends the recording; the empty result when there was none or the worker did not answer.
  RecordingResult stop();
  Levels get_levels() const;

  // Read directly by the recording watchdog.
  const std::atomic<std::size_t>& samples_16k() const { return *samples_16k_; }
  const std::atomic<bool>& encoder_failed() const { return *encoder_failed_; }

  // Names of the devices that can record, in the backend's order.
  static std::vector<std::string> list_input_devices();
  static std::vector<std::string> list_input_devices(AudioInput& input);

  struct Channel;

 private:
  AudioRecorder(std::shared_ptr<Channel> channel, std::chrono::milliseconds timeout);

  std::shared_ptr<Channel> channel_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Guarded<Levels>> levels_;
  std::shared_ptr<std::atomic<std::size_t>> samples_16k_;
  std::shared_ptr<std::atomic<bool>> encoder_failed_;
};

}  // namespace tavrine::audio
