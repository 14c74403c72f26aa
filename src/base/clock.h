#pragma once
// Time through a seam, so periods and time-outs are tested by advancing a fake clock.
#include <chrono>
#include <cstdint>

namespace tavrine {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

Clock& system_clock();

// Whole milliseconds of a duration (seconds * 1000 + nanoseconds / 1'000'000).
std::uint64_t duration_ms(std::chrono::steady_clock::duration d);
// Milliseconds since the Unix epoch; 0 when the time lies before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace tavrine
