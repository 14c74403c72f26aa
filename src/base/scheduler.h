#pragma once
// Work that runs later and again: "3 s after start, then hourly". Behind a seam so that
// tests move time on instead of waiting for it.
#include <chrono>
#include <functional>

#include "base/result.h"
#include "base/thread.h"

namespace tavrine {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `job` once `first` has passed, then again `period` after the end of each run, for as
  // long as it answers true. Each repeated job has an unnamed thread of its own; the error is
  // the system's when that thread cannot be had.
  virtual Status repeat(std::chrono::milliseconds first, std::chrono::milliseconds period,
                        std::function<bool()> job) = 0;
};

// Sleeps on a detached thread per job.
class ThreadScheduler : public Scheduler {
 public:
  explicit ThreadScheduler(Spawner& spawner = system_spawner()) : spawner_(spawner) {}
  Status repeat(std::chrono::milliseconds first, std::chrono::milliseconds period,
                std::function<bool()> job) override;

 private:
  Spawner& spawner_;
};

Scheduler& system_scheduler();

}  // namespace tavrine
