#include "app/task_pool.h"

#include <exception>

#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

ThreadPool::ThreadPool(std::size_t workers, Spawner& spawner) : max_workers_(workers), spawner_(spawner) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Each queued task needs a worker of its own that is free or on its way: a task that
  // waits long (a key capture, a download) must never hold up the one posted after it.
  const bool short_of_workers = tasks_.size() > idle_ + starting_;
  const bool grow = short_of_workers && spawned_ < max_workers_;
  if (short_of_workers && !grow) LOG_WARN("All {} task workers are busy; a task waits for one", max_workers_);
  if (grow) {
    ++spawned_;
    ++starting_;
  }
  lock.unlock();
  cv_.notify_one();
  if (!grow) return;
  auto worker = spawner_.spawn({}, [this] { work(); });
  lock.lock();
  if (worker.ok()) {
    workers_.push_back(std::move(*worker));
    return;
  }
  --spawned_;
  --starting_;
  if (!workers_.empty()) return;  // the running workers will take it
  // Without any worker the task would wait for ever: run what is queued here.
  LOG_WARN("Cannot start a task worker ({}); running the task on the caller's thread", worker.error());
  std::deque<std::function<void()>> queued;
  queued.swap(tasks_);
  lock.unlock();
  for (auto& t : queued) t();
}

void ThreadPool::work() {
  std::unique_lock lock(mu_);
  --starting_;  // from here on counted as idle or busy
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // One failed task must not take the worker, and every later task, with it.
      LOG_ERROR("Task failed: {}", e.what());
    } catch (...) {
      LOG_ERROR("Task failed: unknown exception");
    }
    lock.lock();
  }
}

}  // namespace tavrine::app
