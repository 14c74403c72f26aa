#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace tavrine::test {

// Keeps the bodies of the threads it is asked to start; the test runs them when it likes.
class ManualSpawner : public Spawner {
 public:
  Result<Thread> spawn(ThreadOptions options, std::function<void()> body) override {
    std::lock_guard lock(mu_);
    started_.push_back({std::move(options), std::move(body)});
    return Thread();
  }

  std::size_t count() const {
    std::lock_guard lock(mu_);
    return started_.size();
  }

  // Runs every body started so far, in order, on the calling thread.
  void run_all() {
    std::vector<std::pair<ThreadOptions, std::function<void()>>> bodies;
    {
      std::lock_guard lock(mu_);
      bodies.swap(started_);
    }
    for (auto& [options, body] : bodies) body();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<ThreadOptions, std::function<void()>>> started_;
};

}  // namespace tavrine::test
