/*
 * Keeps a job queue that at most one worker drains at a time: post starts a worker when none is
 * marked as running, and drain clears that mark once the queue is empty.
 */
#include "platform/serial_executor.h"

#include "base/log.h"

namespace tavrine::platform {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::audio_control";
}

void SerialExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mu);
    queue_->jobs.push_back(std::move(job));
    if (queue_->worker) return;
    queue_->worker = true;
  }
  auto thread = spawner_.spawn(ThreadOptions{}, [queue = queue_] { drain(*queue); });
  if (thread.ok()) {
    thread->detach();
    return;
  }
  // No thread to be had: do the work here rather than lose it.
  LOG_WARN("Cannot start a helper thread ({}); running the job inline", thread.error());
  drain(*queue_);
}

void SerialExecutor::drain(Queue& queue) {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue.mu);
      if (queue.jobs.empty()) {
        // Cleared under the same lock as the empty check; otherwise a job posted in between would
        // find a worker marked and never be run by it.
        queue.worker = false;
        return;
      }
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    // Runs without the lock, so a job may itself post.
    job();
  }
}

PostJob serial_queue() {
  return [queue = std::make_shared<SerialExecutor>()](std::function<void()> job) { queue->post(std::move(job)); };
}

}  // namespace tavrine::platform
