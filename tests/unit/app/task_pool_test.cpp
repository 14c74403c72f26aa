/*
 * Checks how ThreadPool shares tasks among its workers: side by side up to their number,
 * undisturbed by a task that throws, and on the calling thread when no worker could be started.
 * Latches and promises fix the order of events, and the 20-second waits only limit how long a
 * failure takes.
 */
#include "app/task_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>

namespace tavrine::app {
namespace {

TEST(ThreadPool, TasksOverlapUpToTheWorkerCount) {
  ThreadPool pool(2);
  // Reaches zero only when both tasks have started, and neither can finish before release. A pool
  // that ran them one after the other would hang at the wait.
  std::latch both_running(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> third;
  // Two tasks that only finish once both are running: they must run side by side.
  for (int i = 0; i < 2; ++i) {
    pool.post([&, released] {
      both_running.count_down();
      released.wait();
    });
  }
  pool.post([&] { third.set_value(3); });
  both_running.wait();
  release.set_value();
  EXPECT_EQ(third.get_future().get(), 3);
}

// A key capture waits up to a minute; a session check posted meanwhile must not wait with it.
TEST(ThreadPool, TasksBlockedOnALatchDoNotDelayTheNextOne) {
  // With four tasks blocked, the short one still has to find a worker before release is counted
  // down.
  for (int blocked : {1, 4}) {
    SCOPED_TRACE(blocked);
    ThreadPool pool(kCommandWorkers);
    std::promise<void> warm;
    pool.post([&] { warm.set_value(); });  // leaves one worker free
    warm.get_future().wait();
    std::latch release(1);
    std::latch all_blocked(blocked);
    for (int i = 0; i < blocked; ++i) {
      pool.post([&] {
        all_blocked.count_down();
        release.wait();
      });
    }
    std::promise<void> short_task;
    pool.post([&] { short_task.set_value(); });
    auto done = short_task.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    all_blocked.wait();
    release.count_down();
  }
}

TEST(ThreadPool, ATaskThatThrowsLeavesItsWorkerServing) {
  ThreadPool pool(1);
  std::promise<int> next;
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([&] { next.set_value(2); });
  auto answered = next.get_future();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answered.get(), 2);
}

class RefusingSpawner : public Spawner {
 public:
  // Refuses every thread, so the pool of four below ends up with no worker.
  Result<Thread> spawn(ThreadOptions, std::function<void()>) override { return Err("no threads"); }
};

TEST(ThreadPool, WithoutAnyThreadTheTaskRunsOnTheCaller) {
  RefusingSpawner spawner;
  ThreadPool pool(4, spawner);
  int ran = 0;
  pool.post([&] { ++ran; });
  // Read without waiting: the task must have finished before post returned.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tavrine::app
