#pragma once
// The signal path from the device rate to 16 kHz: a two-stage low-pass (RBJ biquad,
// 7 kHz, Q = 1/sqrt(2)) against aliasing, then linear interpolation. Both carry their state
// across blocks for the whole recording, so block boundaries do not click or drift.
#include <cstdint>
#include <span>
#include <vector>

namespace tavrine::audio {

class Biquad {
 public:
  // Low-pass at `cutoff_hz` for a stream at `rate_hz`; coefficients computed in double,
  // stored and applied in float (direct form I).
  static Biquad low_pass(double rate_hz, double cutoff_hz);

  float process(float x) {
    float y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

  float b0() const { return b0_; }
  float b1() const { return b1_; }
  float b2() const { return b2_; }
  float a1() const { return a1_; }
  float a2() const { return a2_; }

 private:
  float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// Two identical stages in cascade; only switched on above 16 kHz.
class AntiAliasFilter {
 public:
  static constexpr double kCutoffHz = 7000.0;
  explicit AntiAliasFilter(std::uint32_t device_rate);

  bool enabled() const { return enabled_; }
  void process(std::span<float> samples);

 private:
  bool enabled_;
  Biquad first_;
  Biquad second_;
};

// Linear interpolation from the device rate to 16 kHz (or up from lower rates). The read
// position counts input samples since the start of the recording and is never reset.
class Resampler {
 public:
  static constexpr std::uint32_t kTargetRate = 16000;
  explicit Resampler(std::uint32_t device_rate);

  // Appends the 16 kHz samples that `block` yields to `out`.
  void process(std::span<const float> block, std::vector<float>& out);

  std::uint64_t consumed() const { return consumed_; }

 private:
  bool passthrough_;
  double step_;
  double position_ = 0.0;
  std::uint64_t consumed_ = 0;
};

// A float sample in -1..1 as 16-bit PCM: scaled by 32767, clamped, truncated toward zero;
// NaN becomes 0.
std::int16_t to_pcm16(float sample);

}  // namespace tavrine::audio
