#include "platform/serial_executor.h"

#include "base/log.h"

namespace tavrine::platform {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::audio_control";
}

void SerialExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (worker_) return;
    worker_ = true;
  }
  auto thread = spawner_.spawn(ThreadOptions{}, [this] { drain(); });
  if (thread.ok()) {
    thread->detach();
    return;
  }
  // No thread to be had: do the work here rather than lose it.
  LOG_WARN("Cannot start a helper thread ({}); running the job inline", thread.error());
  drain();
}

void SerialExecutor::drain() {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        worker_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tavrine::platform
