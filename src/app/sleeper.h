#pragma once
// Waiting through a seam, so pauses and ticks are driven by a fake clock in tests.
#include <chrono>

namespace tavrine::app {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::steady_clock::duration duration) = 0;
};

Sleeper& system_sleeper();

}  // namespace tavrine::app
