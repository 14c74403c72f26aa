#pragma once
// What every input callback does with a block: convert to float, mix to mono, measure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio_input.h"
#include "base/guarded.h"

namespace tavrine::audio {

inline constexpr std::size_t kLevelCount = 128;
using Levels = std::array<float, kLevelCount>;  // oldest first, newest last

// The block as float: F32 as it is, I16 as x / 32768, U16 as (x - 32768) / 32768. `scratch`
// holds converted samples, so the callback does not allocate once it has grown.
std::span<const float> as_float(const SampleBlock& block, std::vector<float>& scratch);

// Mean of each group of `channels` values (a short last group still divides by `channels`).
// With one channel the block itself is returned.
std::span<const float> mix_to_mono(std::span<const float> interleaved, std::uint16_t channels,
                                   std::vector<float>& scratch);

// min(5 * RMS, 1); 0 for an empty block.
float meter_level(std::span<const float> samples);

// The recorder's callback: mono samples appended up to `cap` (the newest are dropped when the
// encoder falls behind), and one level for the block, measured over all interleaved values.
void process_samples(std::span<const float> interleaved, std::uint16_t channels, Guarded<std::vector<float>>& buffer,
                     Guarded<Levels>& levels, std::size_t cap, std::vector<float>& scratch);

}  // namespace tavrine::audio
