/*
 * Each repeating job gets a detached thread that sleeps, runs the job and ends once the job
 * answers false.
 */
#include "base/scheduler.h"

#include <thread>

namespace tavrine {

Status ThreadScheduler::repeat(std::chrono::milliseconds first, std::chrono::milliseconds period,
                               std::function<bool()> job) {
  auto thread = spawner_.spawn(ThreadOptions{}, [first, period, job = std::move(job)] {
    std::this_thread::sleep_for(first);
    while (job()) std::this_thread::sleep_for(period);
  });
  // Only a failure to start is reported here; the runs happen on the new thread.
  if (!thread.ok()) return Err(thread.error());
  thread->detach();
  return {};
}

Scheduler& system_scheduler() {
  static ThreadScheduler scheduler;
  return scheduler;
}

}  // namespace tavrine
