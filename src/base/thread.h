#pragma once
// Named threads. The kernel keeps 15 characters of a name; the full name stays in a
// thread-local for logs and crash reports. An exception that escapes a thread body ends only
// that thread, after the panic hook has seen it.
#include <pthread.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine {

std::string current_thread_name();
// The same name from a fixed buffer (cut to 63 bytes): safe to read in a signal handler.
const char* current_thread_name_raw();
// Names the calling thread: kernel name cut to 15 bytes, full name kept for logs.
void set_current_thread_name(std::string name);

struct Panic {
  std::string_view thread;    // the full name; empty for an unnamed thread
  std::string_view location;  // "thread body", or a source location (file:line:column)
  std::string_view message;
  std::span<void* const> frames;  // the stack where the exception was thrown, when known
};
using PanicHook = std::function<void(const Panic& panic)>;
// Replaces the hook run when a thread body throws; an empty hook restores the default (log it).
void set_panic_hook(PanicHook hook);
void report_panic(std::string_view what, std::string_view location = "thread body",
                  std::span<void* const> frames = {});

struct ThreadOptions {
  std::string name;            // empty: an unnamed helper thread
  std::size_t stack_size = 0;  // 0: the system default
};

// A running thread. Dropping the handle without join() detaches it, so background work is
// never cancelled by scope exit.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return running_; }
  void join();
  void detach();

 private:
  friend Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body);
  explicit Thread(pthread_t handle) : handle_(handle), running_(true) {}
  pthread_t handle_{};
  bool running_ = false;
};

Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body);

// The seam through which code starts threads, so tests can run bodies by hand.
class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual Result<Thread> spawn(ThreadOptions options, std::function<void()> body) = 0;
};

Spawner& system_spawner();

}  // namespace tavrine
