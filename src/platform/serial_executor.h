#pragma once
// Runs posted jobs one after another, in the order they were posted, on a helper thread
// that exists only while there is work. A job posted after another never overtakes it.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/thread.h"

namespace tavrine::platform {

class SerialExecutor {
 public:
  explicit SerialExecutor(Spawner& spawner = system_spawner()) : spawner_(spawner), queue_(std::make_shared<Queue>()) {}
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> job);

 private:
  // Shared with the helper thread, which is detached and may outlive the executor while it
  // finishes the jobs already posted.
  struct Queue {
    std::mutex mu;
    std::deque<std::function<void()>> jobs;
    bool worker = false;
  };
  static void drain(Queue& queue);

  Spawner& spawner_;
  std::shared_ptr<Queue> queue_;
};

// Posts jobs to a queue of their own, which lives as long as the function or its last job.
using PostJob = std::function<void(std::function<void()>)>;
PostJob serial_queue();

}  // namespace tavrine::platform
