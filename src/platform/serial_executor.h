#pragma once
// Runs posted jobs one after another, in the order they were posted, on a helper thread
// that exists only while there is work. A job posted after another never overtakes it.
#include <deque>
#include <functional>
#include <mutex>

#include "base/thread.h"

namespace tavrine::platform {

class SerialExecutor {
 public:
  explicit SerialExecutor(Spawner& spawner = system_spawner()) : spawner_(spawner) {}
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> job);

 private:
  void drain();

  Spawner& spawner_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool worker_ = false;
};

}  // namespace tavrine::platform
