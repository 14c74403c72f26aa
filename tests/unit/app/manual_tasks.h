#pragma once
// A task runner for unit tests: posted tasks wait until the test runs them.
#include <deque>
#include <functional>

#include "app/task_pool.h"

namespace tavrine::app {

class ManualTasks : public TaskRunner {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  // Also what those tasks post.
  void run_all() {
    while (!tasks.empty()) run_front();
  }
  // Only what is queued now, not what those tasks queue.
  void run_queued() {
    for (auto n = tasks.size(); n > 0; --n) run_front();
  }
  std::deque<std::function<void()>> tasks;

 private:
  void run_front() {
    auto task = std::move(tasks.front());
    tasks.pop_front();
    task();
  }
};

}  // namespace tavrine::app
