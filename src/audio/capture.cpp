/*
 * Takes an input block from its device format to mono floats and a meter level. The conversions
 * return a view of either their input or the caller's scratch buffer, so a result lasts only until
 * that storage changes. The recording buffer and the levels are locked separately, one after the
 * other.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cmath>

namespace tavrine::audio {

// The scratch used here must not be passed to mix_to_mono along with the result: that clears its
// scratch while still reading the input.
std::span<const float> as_float(const SampleBlock& block, std::vector<float>& scratch) {
  if (auto* f = std::get_if<std::span<const float>>(&block)) return *f;
  scratch.clear();
  if (auto* s = std::get_if<std::span<const std::int16_t>>(&block)) {
    for (std::int16_t x : *s) scratch.push_back(static_cast<float>(x) / 32768.0f);
  } else if (auto* u = std::get_if<std::span<const std::uint16_t>>(&block)) {
    for (std::uint16_t x : *u) scratch.push_back((static_cast<float>(x) - 32768.0f) / 32768.0f);
  }
  return scratch;
}

std::span<const float> mix_to_mono(std::span<const float> in, std::uint16_t channels, std::vector<float>& scratch) {
  if (channels <= 1) return in;
  scratch.clear();
  const float div = static_cast<float>(channels);
  // Five values in two channels give three samples, the last being the fifth value halved.
  for (std::size_t at = 0; at < in.size(); at += channels) {
    float sum = 0.0f;
    const std::size_t end = std::min(in.size(), at + channels);
    for (std::size_t i = at; i < end; ++i) sum += in[i];
    scratch.push_back(sum / div);
  }
  return scratch;
}

// A steady 0.1 reads as 0.5, and an RMS of 0.2 already fills the meter.
float meter_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  const float level = std::sqrt(sum / static_cast<float>(samples.size())) * 5.0f;
  return level < 1.0f ? level : 1.0f;  // NaN, from a NaN sample, reads as full scale
}

void process_samples(std::span<const float> interleaved, std::uint16_t channels, Guarded<std::vector<float>>& buffer,
                     Guarded<Levels>& levels, std::size_t cap, std::vector<float>& scratch) {
  auto mono = mix_to_mono(interleaved, channels, scratch);
  buffer.update([&](std::vector<float>& b) {
    // Tested before subtracting, since the unsigned difference would wrap around for a buffer
    // already past the cap.
    const std::size_t room = b.size() >= cap ? 0 : cap - b.size();
    const std::size_t take = std::min(room, mono.size());
    b.insert(b.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(take));
  });
  const float level = meter_level(interleaved);
  levels.update([&](Levels& l) {
    // Shifts left by one to free the last slot, so the array spans the latest 128 blocks.
    std::move(l.begin() + 1, l.end(), l.begin());
    l.back() = level;
  });
}

}  // namespace tavrine::audio
