/*
 * Pins the basic contract of three small types: a Result holds a value or an error message, a
 * default Status is a success, and Guarded passes back what its update callback returns.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include "base/guarded.h"

namespace {
using tavrine::Err;
using tavrine::Result;

Result<int> parse(bool good) {
  if (!good) return Err("err:error.network");
  return 7;
}

TEST(Result, CarriesAValueOrAMessage) {
  auto good = parse(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "err:error.network");
  EXPECT_EQ(bad.value_or(3), 3);
  tavrine::Status st = Err("x");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(tavrine::Status{}.ok());
}

TEST(Guarded, UpdateReturnsWhatTheFunctionReturns) {
  tavrine::Guarded<int> g(1);
  // The callback returns the value after incrementing, so 1 becomes 2.
  EXPECT_EQ(g.update([](int& v) { return ++v; }), 2);
  g.set(5);
  EXPECT_EQ(g.get(), 5);
}

}  // namespace
