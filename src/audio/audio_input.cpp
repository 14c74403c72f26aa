/*
 * Helpers over the audio-input interface that hold for any backend: naming a sample format and
 * looking a device up by its name.
 */
#include "audio/audio_input.h"

namespace tavrine::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumerators.
  return "F32";
}

// A failed listing and a missing name both give nothing. Devices without a readable name are
// skipped, even when `name` is empty.
std::optional<InputDevice> find_input_device(AudioInput& input, std::string_view name) {
  auto devices = input.input_devices();
  if (!devices) return std::nullopt;
  for (auto& d : *devices)
    if (d.name && *d.name == name) return d;
  return std::nullopt;
}

}  // namespace tavrine::audio
