/*
 * Brings device-rate samples down to 16 kHz PCM: filter, interpolate, convert. Filter and
 * resampler remember earlier blocks, so each recording needs fresh objects fed in order.
 */
#include "audio/dsp.h"

#include <cmath>
#include <numbers>

namespace tavrine::audio {

Biquad Biquad::low_pass(double rate_hz, double cutoff_hz) {
  const double w0 = 2.0 * std::numbers::pi * cutoff_hz / rate_hz;
  const double cos_w0 = std::cos(w0);
  const double alpha = std::sin(w0) / std::numbers::sqrt2;  // sin(w0) / (2Q), Q = 1/sqrt(2)
  // Dividing every coefficient by a0 here spares process() that division.
  const double a0 = 1.0 + alpha;
  Biquad q;
  q.b0_ = static_cast<float>((1.0 - cos_w0) / 2.0 / a0);
  q.b1_ = static_cast<float>((1.0 - cos_w0) / a0);
  q.b2_ = q.b0_;
  q.a1_ = static_cast<float>(-2.0 * cos_w0 / a0);
  q.a2_ = static_cast<float>((1.0 - alpha) / a0);
  return q;
}

// second_ copies first_, which works because first_ is declared before it.
AntiAliasFilter::AntiAliasFilter(std::uint32_t device_rate)
    : enabled_(device_rate > Resampler::kTargetRate),
      first_(Biquad::low_pass(device_rate, kCutoffHz)),
      second_(first_) {}

void AntiAliasFilter::process(std::span<float> samples) {
  if (!enabled_) return;
  for (float& s : samples) s = second_.process(first_.process(s));
}

Resampler::Resampler(std::uint32_t device_rate)
    : passthrough_(device_rate == kTargetRate),
      step_(static_cast<double>(device_rate) / static_cast<double>(kTargetRate)) {}

void Resampler::process(std::span<const float> x, std::vector<float>& out) {
  const std::size_t n = x.size();
  const std::uint64_t c = consumed_;
  consumed_ += n;
  if (passthrough_) {
    out.insert(out.end(), x.begin(), x.end());
    return;
  }
  const double end = static_cast<double>(c) + static_cast<double>(n);
  // At 48 kHz the step is 3: a block of 4 yields samples at positions 0 and 3, the latter without
  // a neighbour. Position 6 then falls at index 2 of the next block.
  while (position_ < end) {
    const double rel = position_ - static_cast<double>(c);
    const auto i = static_cast<std::size_t>(rel);
    const auto frac = static_cast<float>(rel - static_cast<double>(i));
    if (i + 1 < n) {
      out.push_back((1.0f - frac) * x[i] + frac * x[i + 1]);
    } else if (i < n) {
      // The neighbour lies in the next block; take the sample as it is.
      out.push_back(x[i]);
    } else {
      break;
    }
    position_ += step_;
  }
}

std::int16_t to_pcm16(float sample) {
  const float v = sample * 32767.0f;
  if (std::isnan(v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

}  // namespace tavrine::audio
