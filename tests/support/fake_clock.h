/*
 * Two atomic nanosecond counters hold steady and wall time; advance moves both by the same amount,
 * while set_wall changes the wall one alone, so a test can make the two disagree.
 */
#pragma once
#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace tavrine::test {

// A clock that moves only when the test says so.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_.load()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    // The cast is needed because system_clock may tick more coarsely than a nanosecond; the
    // remainder is then dropped.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_.load())));
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d.count();
    wall_ += d.count();
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    wall_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

 private:
  std::atomic<long long> mono_{1'000'000'000'000};
  std::atomic<long long> wall_{1'765'000'000'000'000'000};
};

}  // namespace tavrine::test
