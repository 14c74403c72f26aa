#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace tavrine::test {

// Keeps the bodies of the threads it is asked to start; the test runs them when it likes. It
// can refuse a thread name as the system would refuse a thread.
class ManualSpawner : public Spawner {
 public:
  Result<Thread> spawn(ThreadOptions options, std::function<void()> body) override {
    std::lock_guard lock(mu_);
    if (refused_.count(options.name)) return Err("Resource temporarily unavailable");
    names_.push_back(options.name);
    started_.push_back({std::move(options), std::move(body)});
    return Thread();
  }

  // Bodies started and not run yet.
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return started_.size();
  }

  // The names of every thread started so far, in order ("" for an unnamed one).
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

  void refuse(std::string name) {
    std::lock_guard lock(mu_);
    refused_.insert(std::move(name));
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
  std::vector<std::string> names_;
  std::set<std::string> refused_;
};

}  // namespace tavrine::test
