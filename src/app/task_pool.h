#pragma once
// The runtime of the asynchronous page commands: a few worker threads that run posted
// tasks. Tasks may overlap and finish in any order; nobody waits for them.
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

class ThreadPool : public TaskRunner {
 public:
  // Workers start with the first task, up to `workers` of them.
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
  bool stopping_ = false;
};

}  // namespace tavrine::app
