#pragma once
// The audio-input layer under the recorder and the microphone test: devices, their default
// configuration, and input streams that deliver interleaved sample blocks to a callback.
// PulseAudio serves it in the program; a fake serves the tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tavrine::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
};

struct InputDevice {
  std::string id;                   // the backend's own handle
  std::optional<std::string> name;  // the name shown and stored; nothing when it cannot be read
};

// Interleaved samples in the stream's format; only these three are ever built.
using SampleBlock =
    std::variant<std::span<const float>, std::span<const std::int16_t>, std::span<const std::uint16_t>>;
using DataCallback = std::function<void(const SampleBlock&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// A built stream. It starts paused; destroying it stops delivery (no callback runs after
// the destructor returns) and releases the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Devices that can record, in the backend's order.
  virtual Result<std::vector<InputDevice>> input_devices() = 0;
  virtual std::optional<InputDevice> default_input_device() = 0;
  virtual Result<StreamConfig> default_config(const InputDevice& device) = 0;
  // Callbacks run on the backend's own thread.
  virtual Result<std::unique_ptr<InputStream>> build_stream(const InputDevice& device, const StreamConfig& config,
                                                            DataCallback on_data, ErrorCallback on_error) = 0;
};

// The system's audio input (PulseAudio, or PipeWire's PulseAudio server).
std::shared_ptr<AudioInput> system_audio_input();

// The first input device whose readable name equals `name` byte for byte.
std::optional<InputDevice> find_input_device(AudioInput& input, std::string_view name);

}  // namespace tavrine::audio
