#pragma once
// The runtime of the asynchronous page commands: worker threads that run posted tasks.
// Tasks may overlap and finish in any order; nobody waits for them. A task starts at once
// on a free worker or a new one, so one that waits long never delays the next.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/thread.h"

namespace tavrine::app {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::function<void()> task) = 0;
};

// Enough workers for the page commands that no call waits behind another: a page keeps only
// a few open at once, even while a key capture or an update download runs.
inline constexpr std::size_t kCommandWorkers = 64;

class ThreadPool : public TaskRunner {
 public:
  // Workers start when a task finds none free, up to `workers` of them; beyond that tasks queue.
  explicit ThreadPool(std::size_t workers, Spawner& spawner = system_spawner());
  // Lets the running tasks finish, drops the queued ones and joins the workers.
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task) override;

 private:
  void work();

  const std::size_t max_workers_;
  Spawner& spawner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Thread> workers_;
  std::size_t idle_ = 0;
  std::size_t spawned_ = 0;   // workers running or on their way
  std::size_t starting_ = 0;  // of those, not yet in their loop
  bool stopping_ = false;
};

}  // namespace tavrine::app
