#pragma once
// The microphone check of the settings page: a level-only test stream, and a capture that
// also keeps the first five seconds for playback as an in-memory WAV. Both open their own
// stream on their own device handle and never touch the dictation recorder.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "base/guarded.h"
#include "base/result.h"

namespace tavrine::audio {

inline constexpr std::uint32_t kCaptureSeconds = 5;

// What a capture fills. Each capture run carries a token; only the run whose token is
// current may append or set the rate, so a stream that is still winding down can never
// write into the buffer of the run that replaced it.
struct CaptureBuffer {
  std::uint64_t run = 0;
  std::uint32_t sample_rate = 48000;
  std::vector<float> samples;
};

// Empties the buffer and hands out the token of a new run.
std::uint64_t begin_capture_run(Guarded<CaptureBuffer>& capture);
// Ends whatever run is current (none may append any more) and takes its samples and rate.
CaptureBuffer end_capture_run(Guarded<CaptureBuffer>& capture);

// A running stream that keeps `level` at the microphone's current level (0 to 1).
Result<std::unique_ptr<InputStream>> start_mic_test(AudioInput& input, const std::optional<std::string>& device,
                                                    std::shared_ptr<Guarded<float>> level);
Result<std::unique_ptr<InputStream>> start_mic_test(const std::optional<std::string>& device,
                                                    std::shared_ptr<Guarded<float>> level);

// As the test, and appends the mono signal of run `run` to `capture` up to five seconds.
Result<std::unique_ptr<InputStream>> start_mic_capture(AudioInput& input, const std::optional<std::string>& device,
                                                       std::shared_ptr<Guarded<float>> level,
                                                       std::shared_ptr<Guarded<CaptureBuffer>> capture,
                                                       std::uint64_t run);
Result<std::unique_ptr<InputStream>> start_mic_capture(const std::optional<std::string>& device,
                                                       std::shared_ptr<Guarded<float>> level,
                                                       std::shared_ptr<Guarded<CaptureBuffer>> capture,
                                                       std::uint64_t run);

// A 16-bit mono PCM WAV file of `samples` (scaled by 32767, clamped, truncated; NaN as 0).
Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace tavrine::audio
