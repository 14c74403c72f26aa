/*
 * Provides the real wait: callers of system_sleeper share one stateless object that blocks the
 * thread calling it.
 */
#include "app/sleeper.h"

#include <thread>

namespace tavrine::app {
namespace {
class ThreadSleeper : public Sleeper {
 public:
  void sleep_for(std::chrono::steady_clock::duration duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

Sleeper& system_sleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

}  // namespace tavrine::app
