/*
 * Checks that parsing and formatting numbers ignore the process locale. Each test first switches
 * to a decimal-comma locale through a scoped object and stops if that locale is not active,
 * because under a dot locale the cases would prove nothing.
 */
#include "base/numbers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "support/decimal_comma.h"

namespace tavrine::numbers {
namespace {

TEST(Numbers, ReadTheSameUnderADecimalCommaLocale) {
  test::DecimalCommaLocale german;
  ASSERT_TRUE(german.active()) << test::kDecimalCommaLocale << " is missing: run scripts/setup";
  const struct {
    std::string text;
    std::optional<double> value;
    // Characters consumed from the start of the text, leading blanks included: "  -1.25e3 s" gives
    // 2 + 7 = 9 and leaves " s". It is compared only where a value is expected.
    std::size_t used;
  } cases[] = {
      {"0.5", 0.5, 3},
      {"0.30000001", 0.30000001, 10},
      {"  -1.25e3 s", -1250.0, 9},
      {"+2.5", 2.5, 4},
      {"1.500000\n", 1.5, 8},   // what soxi prints
      {"0,5", 0.0, 1},          // the comma is not ours: it ends the number
      {"42", 42.0, 2},
      {"", std::nullopt, 0},
      {"   ", std::nullopt, 0},
      {"abc", std::nullopt, 0},
      {"+-1", std::nullopt, 0},
      {"1e400", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::size_t used = 0;
    EXPECT_EQ(read_double(c.text, &used), c.value);
    if (c.value) {
      EXPECT_EQ(used, c.used);
    }
  }
}

TEST(Numbers, FloatsTravelAsTheirShortestText) {
  test::DecimalCommaLocale german;
  ASSERT_TRUE(german.active()) << test::kDecimalCommaLocale << " is missing: run scripts/setup";
  const struct {
    float level;
    // The double nearest to the float's shortest text, not the plain conversion: 0.3f converts to
    // about 0.3000000119, but 0.3 is expected.
    double widened;
    const char* text;
  } cases[] = {
      {0.3f, 0.3, "0.3"},
      {0.0f, 0.0, "0"},
      {1.0f, 1.0, "1"},
      {0.125f, 0.125, "0.125"},
      {1e-7f, 1e-7, "1e-07"},
      {0.0123f, 0.0123, "0.0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(widen_shortest(c.level), c.widened);
    EXPECT_EQ(fmt::format("{}", widen_shortest(c.level)), c.text);
    EXPECT_EQ(read_double(fmt::format("{}", c.level)), c.widened);
  }
  // NaN is unequal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(widen_shortest(NAN)));
  EXPECT_EQ(widen_shortest(INFINITY), INFINITY);
}

}  // namespace
}  // namespace tavrine::numbers
