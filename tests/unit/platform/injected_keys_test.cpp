/*
 * Checks how key events the program sends itself are told apart from the user's. `expect`
 * announces a sequence, and each listener matches incoming events against its own copy, in order,
 * using up what it matches. Time points are passed in by hand, so expiry is tested without
 * waiting.
 */
#include "platform/injected_keys.h"

#include <gtest/gtest.h>

namespace tavrine::platform {
namespace {

using namespace std::chrono_literals;

TEST(InjectedKeys, EachListenerConsumesTheAnnouncedSequenceOnce) {
  InjectedKeys keys;
  auto a = keys.listen();
  auto b = keys.listen();
  auto t0 = std::chrono::steady_clock::time_point(100s);
  keys.expect({{64, false}, {37, true}, {55, true}, {55, false}, {37, false}}, t0);

  // The display dropped the release of a key that was not down (64): the next match skips it.
  const struct {
    int keycode;
    bool press;
    bool ours;
  } seen[] = {{37, true, true}, {55, true, true}, {55, true, false}, {55, false, true},
              {64, false, false}, {37, false, true}, {37, false, false}};
  // The first listener works through the whole list before the second starts, so shared
  // bookkeeping would leave the second with nothing.
  for (auto* listener : {a.get(), b.get()}) {
    // The second press of 55 is not ours because its announcement is used up. The release of 64
    // fails too, having been skipped when 37 matched.
    for (const auto& s : seen) {
      SCOPED_TRACE(testing::Message() << s.keycode << " " << s.press);
      EXPECT_EQ(listener->consume(s.keycode, s.press, t0 + 1ms), s.ours);
    }
  }
}

TEST(InjectedKeys, UnconsumedAnnouncementsExpire) {
  InjectedKeys keys;
  auto l = keys.listen();
  auto t0 = std::chrono::steady_clock::time_point(100s);
  keys.expect({{37, true}}, t0);
  EXPECT_FALSE(l->consume(37, true, t0 + InjectedKeys::kExpiry + 1ms));
}

TEST(InjectedKeys, ListenersThatAreGoneAreForgotten) {
  InjectedKeys keys;
  auto kept = keys.listen();
  // This listener dies before the announcement, which must still reach the one that is left.
  keys.listen().reset();
  keys.expect({{37, true}}, std::chrono::steady_clock::time_point(1s));
  EXPECT_TRUE(kept->consume(37, true, std::chrono::steady_clock::time_point(1s)));
}

}  // namespace
}  // namespace tavrine::platform
