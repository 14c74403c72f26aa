/*
 * Checks that an object shared between threads is destroyed on the main thread, wherever its last
 * copy is dropped. A fake reply notes the thread that destroys it, and a small queue takes the
 * place of the main loop, so the test decides when posted work runs.
 */
#include "shell/main_thread_release.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/command_table.h"

namespace tavrine::shell {
namespace {

// Stands in for a WebKit reply: notes the thread that releases it.
struct FakeReply {
  explicit FakeReply(std::optional<std::thread::id>& released) : released_on(released) {}
  ~FakeReply() { released_on = std::this_thread::get_id(); }
  // Refers to the test's own variable, which has to outlive the reply because the destructor
  // writes to it.
  std::optional<std::thread::id>& released_on;
};

class MainQueue {
 public:
  // The calling thread is the one that counts as main. The second function keeps a pointer to this
  // queue, so the queue must outlive whatever may still post to it.
  MainThread main_thread() {
    return {[id = std::this_thread::get_id()] { return std::this_thread::get_id() == id; },
            [this](std::function<void()> task) {
              std::lock_guard lock(mu_);
              tasks_.push_back(std::move(task));
            }};
  }
  void run_pending() {
    // Tasks run outside the lock, so a task may post another without deadlock; that one waits for
    // the next call.
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

// An asynchronous command answers from a worker, which then drops the last copy of the
// responder and with it the reply it carries.
TEST(MainThreadRelease, TheLastCopyDroppedOnAWorkerIsReleasedOnTheMainThread) {
  MainQueue main;
  std::optional<std::thread::id> released_on;
  auto reply = share_released_on_main(std::make_unique<FakeReply>(released_on), main.main_thread());
  std::optional<std::string> answered;
  Responder responder([reply, &answered](std::string envelope) { answered = std::move(envelope); });
  // Leaves the responder with the last copy; otherwise the worker's drop would release nothing.
  reply.reset();
  std::thread worker([responder = std::move(responder)]() mutable {
    responder.resolve(nullptr);
    responder = Responder();
  });
  // The join also makes it sound to read what the worker wrote.
  worker.join();
  EXPECT_EQ(answered, R"({"ok":true,"value":null})");
  EXPECT_FALSE(released_on) << "released on the worker";
  main.run_pending();
  EXPECT_EQ(released_on, std::this_thread::get_id());
}

TEST(MainThreadRelease, DroppedOnTheMainThreadItGoesAtOnce) {
  MainQueue main;
  std::optional<std::thread::id> released_on;
  auto reply = share_released_on_main(std::make_unique<FakeReply>(released_on), main.main_thread());
  reply.reset();
  EXPECT_EQ(released_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tavrine::shell
