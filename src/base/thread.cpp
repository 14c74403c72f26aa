/*
 * Runs pthread bodies so that an exception escaping one is caught at the thread's top.
 * spawn_thread passes a heap-allocated Start to trampoline, which names the thread, turns on throw
 * tracing and runs the body; an escaping exception goes to report_panic, which calls the installed
 * hook or logs. The hook is shared by all threads under a mutex, while names are kept per thread.
 * running_ makes a Thread handle join or detach its pthread at most once.
 */
#include "base/thread.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/throw_trace.h"

namespace tavrine {
namespace {
constexpr auto kLogTarget = "tavrine_lib::thread";

thread_local std::string t_name;
// Plain storage, so that reading it never allocates (a fatal-signal handler reads it).
thread_local char t_name_raw[64];

// Built on first use, so code running during static initialisation can already reach the hook.
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  // Takes over the block that spawn_thread releases, so it is freed whether the body returns or
  // throws.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  // Has to come before the body: throws are noted only while watching is on.
  watch_throws_on_this_thread();
  try {
    start->body();
  } catch (const std::exception& e) {
    report_panic(e.what(), "thread body", last_throw_frames());
  } catch (...) {
    report_panic("unknown exception", "thread body", last_throw_frames());
  }
  return nullptr;
}

class SystemSpawner : public Spawner {
 public:
  Result<Thread> spawn(ThreadOptions options, std::function<void()> body) override {
    return spawn_thread(std::move(options), std::move(body));
  }
};
}  // namespace

std::string current_thread_name() { return t_name; }

const char* current_thread_name_raw() { return t_name_raw; }

void set_current_thread_name(std::string name) {
  // pthread_setname_np refuses a name longer than 15 bytes plus terminator, so an uncut one would
  // not be set.
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
  // Leaves room for the terminator: of a 70-byte name, 63 bytes are kept.
  const std::size_t kept = std::min(name.size(), sizeof t_name_raw - 1);
  std::memcpy(t_name_raw, name.data(), kept);
  t_name_raw[kept] = '\0';
  t_name = std::move(name);
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void report_panic(std::string_view what, std::string_view location, std::span<void* const> frames) {
  PanicHook hook;
  {
    // The hook is copied and then run outside the lock, so it may call set_panic_hook itself
    // without deadlocking.
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  std::string name = current_thread_name();
  if (hook) {
    hook(Panic{name, location, what, frames});
  } else {
    LOG_ERROR("thread '{}' panicked: {}", name.empty() ? "<unnamed>" : name, what);
  }
}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), running_(other.running_) {
  other.running_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Lets go of the thread held so far, which would otherwise be neither joined nor detached.
    detach();
    handle_ = other.handle_;
    running_ = other.running_;
    other.running_ = false;
  }
  return *this;
}

Thread::~Thread() { detach(); }

void Thread::join() {
  if (!running_) return;
  pthread_join(handle_, nullptr);
  running_ = false;
}

void Thread::detach() {
  if (!running_) return;
  pthread_detach(handle_);
  running_ = false;
}

Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return Err(std::strerror(rc));
    }
  }
  auto start = std::make_unique<Start>(Start{std::move(options.name), std::move(body)});
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &trampoline, start.get());
  pthread_attr_destroy(&attr);
  // No thread was started, so `start` still owns the block and frees it.
  if (rc != 0) return Err(std::strerror(rc));
  start.release();  // the thread owns it now
  return Thread(handle);
}

Spawner& system_spawner() {
  static SystemSpawner spawner;
  return spawner;
}

}  // namespace tavrine
