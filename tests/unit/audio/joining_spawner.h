#pragma once
// Starts real threads, but keeps the recorder's detached worker so the test can wait for it
// to end, and can refuse to start a thread of a given name.
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"

namespace tavrine::audio::test {

class JoiningSpawner : public Spawner {
 public:
  std::string refuse_name;
  std::string refuse_text = "Resource temporarily unavailable";

  ~JoiningSpawner() override { join_workers(); }

  Result<Thread> spawn(ThreadOptions options, std::function<void()> body) override {
    std::lock_guard lock(mu_);
    if (!refuse_name.empty() && options.name == refuse_name) return Err(refuse_text);
    names_.push_back(options.name);
    const bool keep = options.name == "audio-recorder";
    auto thread = spawn_thread(std::move(options), std::move(body));
    if (!thread || !keep) return thread;
    kept_.push_back(std::move(*thread));
    return Thread();
  }

  void join_workers() {
    std::vector<Thread> kept;
    {
      std::lock_guard lock(mu_);
      kept.swap(kept_);
    }
    for (auto& t : kept) t.join();
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Thread> kept_;
  std::vector<std::string> names_;
};

}  // namespace tavrine::audio::test
