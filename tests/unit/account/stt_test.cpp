/*
 * Checks how a request's timeout grows with the length of the audio, and how two optional header
 * values become diagnostics and then JSON. Tables hold the ordinary values next to the limits,
 * where rounding, overflow or lenient number parsing would show.
 */
#include "account/stt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tavrine::stt::SttDiagnostics;

// The result is 60 plus the duration divided by three, rounded up: 3.0 gives 61, 3.01 gives 62 and
// 90 gives 90. Zero, negative and NaN durations fall back to 60, and infinity must give a fixed
// finite count, since converting it straight to an integer is undefined.
TEST(SttTimeout, GrowsOneSecondPerStartedThreeSecondsAboveAMinute) {
  struct Case {
    double duration;
    long long seconds;
  };
  const Case cases[] = {{0.25, 61}, {3.0, 61},     {3.01, 62}, {60.0, 80},
                        {90.0, 90}, {180.0, 120}, {0.0, 60},  {-5.0, 60},
                        {std::nan(""), 60}, {std::numeric_limits<double>::infinity(), 60 + 333333333334}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(tavrine::stt::request_timeout(c.duration).count(), c.seconds);
  }
}

TEST(SttDiagnostics, ReadsTheModelAsItCameAndOnlyPlainUnsignedLatencies) {
  struct Case {
    // An absent header and an empty one differ: an empty model is kept as "", while an empty
    // latency is no number and becomes absent.
    std::optional<std::string_view> model, latency;
    std::optional<std::string> want_model;
    std::optional<std::uint64_t> want_latency;
  };
  // One leading plus is accepted, so "+7" reads as 7. The largest 64-bit value is kept, and one
  // more is refused instead of wrapping to 0. Spaces, fractions, minus signs and units make the
  // latency absent without harming the model.
  const Case cases[] = {
      {"scribe-v1", "412", "scribe-v1", 412},
      {" padded ", "+7", " padded ", 7},
      {"", "0", "", 0},
      {std::nullopt, "18446744073709551615", std::nullopt, 18446744073709551615ull},
      {std::nullopt, "18446744073709551616", std::nullopt, std::nullopt},
      {std::nullopt, " 12", std::nullopt, std::nullopt},
      {std::nullopt, "1.5", std::nullopt, std::nullopt},
      {std::nullopt, "-1", std::nullopt, std::nullopt},
      {std::nullopt, "+", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt, std::nullopt},
      {std::nullopt, "12ms", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latency.value_or("(none)")));
    auto d = SttDiagnostics::from_header_strs(c.model, c.latency);
    EXPECT_EQ(d.stt_model, c.want_model);
    EXPECT_EQ(d.stt_latency_ms, c.want_latency);
  }
}

TEST(SttDiagnostics, JsonLeavesOutAbsentFields) {
  using tavrine::json::dump;
  EXPECT_EQ(dump(tavrine::stt::to_json(SttDiagnostics{})), "{}");
  EXPECT_EQ(dump(tavrine::stt::to_json(SttDiagnostics{std::nullopt, 40})), R"({"stt_latency_ms":40})");
  // The exact text also fixes the order of the keys, model before latency.
  EXPECT_EQ(dump(tavrine::stt::to_json(SttDiagnostics{"m", 40})), R"({"stt_model":"m","stt_latency_ms":40})");
}

}  // namespace
