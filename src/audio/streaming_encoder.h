#pragma once
// Encodes one recording while it is being made: device-rate mono samples in, a 16 kHz mono
// Ogg Opus file out, with the voice-activity verdict on the side. The file is complete the
// moment the recording stops, so the upload needs no encoding step of its own.
#include <opus/opus.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/dsp.h"
#include "audio/ogg_opus.h"
#include "audio/recording_file.h"
#include "audio/vad.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "base/handle.h"
#include "base/result.h"

namespace tavrine::audio {

inline constexpr int kOpusRate = 16000;
inline constexpr int kFrameSamples = 320;     // 20 ms at 16 kHz
inline constexpr int kGranulePerFrame = 960;  // the same 20 ms at 48 kHz
inline constexpr int kOpusBitrate = 24000;
inline constexpr std::size_t kMaxPacket = 4000;
inline constexpr std::uint16_t kFallbackPreSkip = 312;

struct EncodedRecording {
  std::filesystem::path path;
  bool has_speech = false;
  double duration_secs = 0.0;
};

struct EncoderSettings {
  std::filesystem::path folder = default_recording_folder();
  const Clock* clock = &system_clock();
  vad::VadEngine* vad_engine = nullptr;  // null: the process's ONNX Runtime engine
};

class StreamingEncoder {
 public:
  static Result<std::unique_ptr<StreamingEncoder>> create(std::uint32_t device_rate,
                                                          const EncoderSettings& settings = {});
  ~StreamingEncoder();
  StreamingEncoder(const StreamingEncoder&) = delete;
  StreamingEncoder& operator=(const StreamingEncoder&) = delete;

  // One drained block of mono samples at the device rate. It is filtered in place.
  Status feed(std::span<float> block);
  // Encodes what is left, ends the stream and closes the file, which then belongs to the
  // caller. On any error the file is removed.
  Result<EncodedRecording> finish();

  std::uint64_t produced_16k() const { return produced_; }
  std::uint16_t pre_skip() const { return pre_skip_; }
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  StreamingEncoder(std::uint32_t device_rate, RecordingFile file, OpusEncoder* encoder, std::uint16_t pre_skip,
                   vad::VadEngine& vad_engine);
  Status encode_frame(const std::int16_t* pcm);
  Status write_audio(std::span<const unsigned char> packet, std::int64_t granule, PacketEnd end);

  std::uint32_t device_rate_;
  RecordingFile file_;
  CHandle<OpusEncoder, opus_encoder_destroy> encoder_;
  std::uint16_t pre_skip_;
  std::unique_ptr<OggPacketWriter> ogg_;
  AntiAliasFilter filter_;
  Resampler resampler_;
  vad::VadStream vad_;
  std::vector<float> chunk_16k_;
  std::vector<std::int16_t> pcm_;
  std::vector<unsigned char> packet_;
  std::vector<unsigned char> pending_;
  bool have_pending_ = false;
  bool first_audio_written_ = false;
  std::int64_t granule_;
  std::uint64_t encoded_ = 0;
  std::uint64_t produced_ = 0;
  bool failed_ = false;
};

// Shared between the audio callback (appends), the recorder (sets stop) and the encoder
// thread (drains).
using SampleBuffer = Guarded<std::vector<float>>;

// Wakes the encoder out of its 10 ms wait.
struct WakePair {
  std::mutex mu;
  std::condition_variable cv;
};

// Sets the run's stop flag and wakes its encoder.
void request_stop(std::atomic<bool>& stop, WakePair& wake);

struct EncoderRun {
  std::shared_ptr<SampleBuffer> buffer;
  std::uint32_t device_rate = 48000;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<WakePair> wake;
  std::shared_ptr<std::atomic<std::size_t>> samples_16k;
  std::shared_ptr<std::atomic<bool>> encoder_failed;
};

// The body of the "opus-encoder" thread: drains the buffer at least every 10 ms until the
// stop flag is seen, then finishes the file.
Result<EncodedRecording> streaming_encode_to(const EncoderRun& run, const EncoderSettings& settings);
// The same, and marks `encoder_failed` when the run ends with an error.
Result<EncodedRecording> streaming_encode(const EncoderRun& run, const EncoderSettings& settings);

}  // namespace tavrine::audio
