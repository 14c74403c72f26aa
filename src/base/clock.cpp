/*
 * Supplies the shared Clock backed by the standard steady and system clocks, and turns durations
 * and wall times into whole unsigned milliseconds.
 */
#include "base/clock.h"

namespace tavrine {
namespace {
class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::uint64_t duration_ms(std::chrono::steady_clock::duration d) {
  // A negative count would become a huge number in the unsigned result, so it gives 0; 1.9 ms is
  // cut to 1.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tavrine
