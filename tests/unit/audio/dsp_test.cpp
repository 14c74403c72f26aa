/*
 * Pins the numbers of the sample path: float to 16-bit PCM, resampling to 16 kHz, and the low-pass
 * filter for inputs above that rate. Resampler and AntiAliasFilter carry state from one process
 * call to the next, so the tests feed one object several blocks and compare the result with fixed
 * values or with a second object fed in one piece. Filter coefficients and short outputs are
 * compared exactly, while the frequency response is measured with a sine tone and checked against
 * a band.
 */
#include "audio/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

namespace tavrine::audio {
namespace {

// Sample i holds the value i, so an output sample shows directly which input position it was taken
// from.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// The scale is 32767 but the clamp reaches down to -32768: 0.5 becomes 16383.5 and loses its
// fraction, -1.0 gives -32767, and -1.5 is clamped to -32768. NaN must come out as 0.
TEST(ToPcm16, ScalesClampsAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0}, {1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {2.0f, 32767},
      {-1.5f, -32768}, {1e-6f, 0}, {-1e-6f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_pcm16(c.in), c.out);
  }
}

TEST(Resampler, FollowsTheRateStepAndCarriesThePhase) {
  {
    SCOPED_TRACE("16 kHz passes samples through");
    Resampler r(16000);
    std::vector<float> out;
    r.process(ramp(10), out);
    EXPECT_EQ(out, ramp(10));
  }
  {
    SCOPED_TRACE("48 kHz takes every third sample, with no interpolation");
    Resampler r(48000);
    std::vector<float> out;
    auto in = ramp(10);
    for (auto& s : in) s = s * s;  // not linear, so an interpolation would show
    // The step is 48000 / 16000 = 3, so positions 0, 3, 6 and 9 are read and their squares
    // expected.
    r.process(in, out);
    EXPECT_EQ(out, (std::vector<float>{0, 9, 36, 81}));
  }
  {
    SCOPED_TRACE("8 kHz uses each sample twice, halfway to the next, repeating a block's last");
    Resampler r(8000);
    std::vector<float> out;
    // The step is 0.5, so the last position is 2.5, which has no next sample in the block and
    // repeats 4. The second block starts at its own position 0 and is not blended with the 4
    // before it.
    r.process(std::vector<float>{0, 2, 4}, out);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 4}));
    out.clear();
    r.process(std::vector<float>{10, 20}, out);
    EXPECT_EQ(out, (std::vector<float>{10, 15, 20, 20}));
  }
  {
    SCOPED_TRACE("44.1 kHz steps 2.75625 input samples per output sample");
    Resampler r(44100);
    std::vector<float> out;
    r.process(ramp(12), out);
    // A sixth output would sit at 13.78125, past these 12 samples, so it is left for the next
    // block.
    ASSERT_EQ(out.size(), 5u);  // positions 0, 2.75625, 5.5125, 8.26875, 11.025
    EXPECT_FLOAT_EQ(out[1], 2.75625f);
    EXPECT_FLOAT_EQ(out[4], 11.0f);  // last sample of the block: taken as it is
  }
}

TEST(Resampler, ProducesTheSameCountHoweverTheInputIsCut) {
  for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    Resampler whole(rate), pieces(rate);
    std::vector<float> a, b;
    whole.process(std::vector<float>(rate, 0.25f), a);
    const std::vector<float> block(441, 0.25f);
    // 441 does not divide 48000, so the last piece there has 372 samples. A phase lost at a block
    // edge would change the output count.
    for (std::size_t at = 0; at < rate; at += block.size())
      pieces.process(std::span(block).first(std::min<std::size_t>(block.size(), rate - at)), b);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(whole.consumed(), pieces.consumed());
    EXPECT_NEAR(static_cast<double>(a.size()), 16000.0, 1.0);
  }
}

TEST(AntiAliasFilter, ComputesItsCoefficientsInDoubleAndRunsDirectFormOneInFloat) {
  struct Case {
    std::uint32_t rate;
    float b0, b1, a1, a2;
  };
  // At 0 Hz the gain is (b0 + b1 + b2) / (1 + a1 + a2), for 48000 about 0.50127 / 0.50127 = 1.
  const Case cases[] = {
      {48000, 0.125317812f, 0.250635624f, -0.779970646f, 0.281241864f},
      {44100, 0.143493474f, 0.286986947f, -0.680740714f, 0.254714578f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const Biquad q = Biquad::low_pass(c.rate, AntiAliasFilter::kCutoffHz);
    EXPECT_EQ(q.b0(), c.b0);
    EXPECT_EQ(q.b1(), c.b1);
    EXPECT_EQ(q.b2(), c.b0);
    EXPECT_EQ(q.a1(), c.a1);
    EXPECT_EQ(q.a2(), c.a2);
  }
  // Two stages in cascade, state carried across blocks; every product and sum rounded to float.
  AntiAliasFilter f(48000);
  // The first output is b0 * b0, 0.1253 squared = 0.0157. The second block opens with zeros, so
  // its first three outputs are purely the tail kept in the filter state.
  std::vector<float> first{1.0f, 0.0f, 0.0f}, second{0.0f, 0.0f, 0.0f, -0.5f, 0.25f};
  f.process(first);
  f.process(second);
  EXPECT_EQ(first, (std::vector<float>{0.0157045536f, 0.0873164013f, 0.212048307f}));
  EXPECT_EQ(second, (std::vector<float>{0.298257679f, 0.269760162f, 0.157722145f, 0.0364190415f, -0.0605803579f}));
}

double sine_gain(std::uint32_t rate, double hz) {
  AntiAliasFilter f(rate);
  std::vector<float> s(rate);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  f.process(s);
  double peak = 0;
  // The first half second is skipped so that the filter's start-up does not count towards the
  // peak.
  for (std::size_t i = s.size() / 2; i < s.size(); ++i) peak = std::max(peak, std::abs(static_cast<double>(s[i])));
  return peak;
}

TEST(AntiAliasFilter, PassesSpeechAndCutsAboveSevenKilohertz) {
  EXPECT_FALSE(AntiAliasFilter(16000).enabled());
  EXPECT_FALSE(AntiAliasFilter(8000).enabled());
  EXPECT_TRUE(AntiAliasFilter(16001).enabled());
  struct Case {
    std::uint32_t rate;
    double hz;
    double min_gain, max_gain;
  };
  // The stages multiply: 0.707 * 0.707 = 0.5 at 7000 Hz, hence the band from 0.45 to 0.55.
  const Case cases[] = {
      {48000, 300, 0.98, 1.02},    // speech passes
      {48000, 3000, 0.95, 1.05},
      {48000, 7000, 0.45, 0.55},   // two stages of -3 dB at the cut-off
      {48000, 12000, 0.0, 0.12},   // what would alias into the 16 kHz band is gone
      {44100, 15000, 0.0, 0.08},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.hz << " Hz tone");
    const double g = sine_gain(c.rate, c.hz);
    EXPECT_GE(g, c.min_gain);
    EXPECT_LE(g, c.max_gain);
  }
}

}  // namespace
}  // namespace tavrine::audio
