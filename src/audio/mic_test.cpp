/*
 * Opens a microphone stream whose callback turns incoming blocks into a level and, for a capture,
 * into stored mono samples. start_mic_test and start_mic_capture both end in open(), which picks
 * the device, takes its default configuration, then builds and starts the stream. The callback
 * shares the level and the buffer with the caller through Guarded objects. begin_capture_run has
 * to come before start_mic_capture, which needs its token; end_capture_run then takes the samples,
 * and encode_wav can turn them into a WAV image.
 */
#include "audio/mic_test.h"

#include <cmath>
#include <fmt/format.h>

#include "audio/capture.h"
#include "audio/dsp.h"
#include "base/log.h"
#include "i18n/error_codes.h"

namespace tavrine::audio {
namespace {
constexpr auto kLogTarget = "tavrine_lib::recorder";

struct CaptureTarget {
  std::shared_ptr<Guarded<CaptureBuffer>> buffer;
  std::uint64_t run = 0;
  std::size_t limit = 0;
};

// Five times the RMS, capped at 1: a steady 0.1 gives 0.5, and from 0.2 up it reads 1. Needs at
// least one sample.
float mono_level(std::span<const float> mono) {
  float sum = 0.0f;
  for (float m : mono) sum += m * m;
  const float level = 5.0f * std::sqrt(sum / static_cast<float>(mono.size()));
  return level < 1.0f ? level : 1.0f;  // NaN reads as full scale
}

Result<std::unique_ptr<InputStream>> open(AudioInput& input, const std::optional<std::string>& device,
                                          std::shared_ptr<Guarded<float>> level, std::optional<CaptureTarget> capture) {
  std::optional<InputDevice> chosen;
  if (device) chosen = find_input_device(input, *device);
  // A name that matches nothing means the default, without a word.
  if (!chosen) chosen = input.default_input_device();
  if (!chosen) return Err("No input device available");
  auto config = input.default_config(*chosen);
  if (!config) return Err(fmt::format("Input config error: {}", config.error()));
  if (capture) {
    // Must be set before the callback below copies capture. At 48000 Hz the limit is 48000 * 5 =
    // 240000 mono samples.
    capture->limit = static_cast<std::size_t>(config->sample_rate) * kCaptureSeconds;
    capture->buffer->update([&](CaptureBuffer& b) {
      if (b.run == capture->run) b.sample_rate = config->sample_rate;
    });
  }
  if (config->format != SampleFormat::F32 && config->format != SampleFormat::I16)
    return Err(i18n::err_with_args("error.unsupported_audio_format", {sample_format_name(config->format)}));

  const bool capturing = capture.has_value();
  // The callback outlives this function, so it holds its own references to the level and the
  // buffer and copies the channel count. converted and mixed are scratch space kept from block to
  // block, hence mutable.
  DataCallback on_data = [level, capture, channels = config->channels, converted = std::vector<float>(),
                          mixed = std::vector<float>()](const SampleBlock& block) mutable {
    auto mono = mix_to_mono(as_float(block, converted), channels, mixed);
    if (capture) {
      capture->buffer->update([&](CaptureBuffer& b) {
        if (b.run != capture->run) return;
        // Checks for a full buffer first, because the subtraction is unsigned. With 239900 of
        // 240000 stored, a block of 480 adds its first 100; later blocks add nothing but still
        // update the level.
        const std::size_t room = b.samples.size() >= capture->limit ? 0 : capture->limit - b.samples.size();
        const std::size_t take = std::min(room, mono.size());
        b.samples.insert(b.samples.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(take));
      });
    }
    // An empty block would make mono_level divide zero by zero and show full scale.
    if (mono.empty()) return;
    level->set(mono_level(mono));
  };
  ErrorCallback on_error = [capturing](const std::string& error) {
    if (capturing) LOG_ERROR("Mic capture error: {}", error);
    else LOG_ERROR("Mic test error: {}", error);
  };
  auto stream = input.build_stream(*chosen, *config, std::move(on_data), std::move(on_error));
  if (!stream) return Err(fmt::format("Build stream error: {}", stream.error()));
  // On failure the stream is destroyed on return, so the caller gets a running stream or an error.
  if (auto st = (*stream)->play(); !st) return Err(fmt::format("Stream play error: {}", st.error()));
  return std::move(*stream);
}

// Lowest byte first: 44100 is 0xAC44 and is written as 44 AC in two bytes.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::uint64_t begin_capture_run(Guarded<CaptureBuffer>& capture) {
  return capture.update([](CaptureBuffer& b) {
    b.samples.clear();
    return ++b.run;
  });
}

CaptureBuffer end_capture_run(Guarded<CaptureBuffer>& capture) {
  return capture.update([](CaptureBuffer& b) {
    CaptureBuffer out;
    out.run = b.run;
    out.sample_rate = b.sample_rate;
    out.samples.swap(b.samples);
    // Makes the ended token stale. On a fresh buffer the first run gets 1, ending it leaves 2 and
    // the next run gets 3, so a late block of run 1 matches neither.
    ++b.run;
    return out;
  });
}

Result<std::unique_ptr<InputStream>> start_mic_test(AudioInput& input, const std::optional<std::string>& device,
                                                    std::shared_ptr<Guarded<float>> level) {
  return open(input, device, std::move(level), std::nullopt);
}

Result<std::unique_ptr<InputStream>> start_mic_test(const std::optional<std::string>& device,
                                                    std::shared_ptr<Guarded<float>> level) {
  // The backend lives only until this statement ends; a PulseAudio stream keeps its own share of
  // the connection.
  return start_mic_test(*system_audio_input(), device, std::move(level));
}

Result<std::unique_ptr<InputStream>> start_mic_capture(AudioInput& input, const std::optional<std::string>& device,
                                                       std::shared_ptr<Guarded<float>> level,
                                                       std::shared_ptr<Guarded<CaptureBuffer>> capture,
                                                       std::uint64_t run) {
  return open(input, device, std::move(level), CaptureTarget{std::move(capture), run, 0});
}

Result<std::unique_ptr<InputStream>> start_mic_capture(const std::optional<std::string>& device,
                                                       std::shared_ptr<Guarded<float>> level,
                                                       std::shared_ptr<Guarded<CaptureBuffer>> capture,
                                                       std::uint64_t run) {
  return start_mic_capture(*system_audio_input(), device, std::move(level), std::move(capture), run);
}

Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
  // Held in memory, so the writer's only failure would be an exhausted allocator.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  for (char c : std::string_view("RIFF")) out.push_back(static_cast<std::uint8_t>(c));
  // Counts what follows this field, 8 bytes less than the file: two samples give 36 + 4 = 40 in a
  // file of 48 bytes.
  put_le(out, 36 + data_bytes, 4);
  for (char c : std::string_view("WAVEfmt ")) out.push_back(static_cast<std::uint8_t>(c));
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, sample_rate, 4);
  // Bytes per second, then bytes per frame and bits per sample; a mono frame is 2 bytes.
  put_le(out, sample_rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  for (char c : std::string_view("data")) out.push_back(static_cast<std::uint8_t>(c));
  put_le(out, data_bytes, 4);
  for (float x : samples) put_le(out, static_cast<std::uint16_t>(to_pcm16(x)), 2);
  return out;
}

}  // namespace tavrine::audio
