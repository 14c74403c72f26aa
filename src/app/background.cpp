/*
 * Starts the long-lived jobs around dictation and reports those that cannot start. Both key paths
 * block their thread inside the key loop and register the fallback shortcut once it returns; a
 * monitor that fails to start goes straight to the fallback. The one-off fix gets its own detached
 * thread, while the two periodic jobs are handed to the scheduler, and a failed start is logged
 * and returned as an error status.
 */
#include "app/background.h"

#include <memory>

#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

void after_key_loop(const KeyThreadParts& parts) {
  LOG_ERROR("Key monitor channel closed (monitor thread died). Registering fallback shortcut.");
  parts.register_fallback();
}
}  // namespace

void init_key_monitor_and_loop(const KeyThreadParts& parts, const std::string& activation_key) {
  auto events = parts.start_key_monitor(activation_key);
  if (!events.ok()) {
    LOG_WARN("Key monitor failed: {}. Using fallback shortcut.", events.error());
    parts.register_fallback();
    return;
  }
  LOG_INFO("Key monitor active. Press activation key to record.");
  // Blocks until the loop ends, so the fallback is registered only afterwards and never runs
  // beside a working monitor.
  parts.run_key_loop(std::move(*events));
  after_key_loop(parts);
}

void run_key_handler(const KeyThreadParts& parts, KeyReceiver events) {
  parts.run_key_loop(std::move(events));
  after_key_loop(parts);
}

Status start_launch_agent_fix(Spawner& spawner, std::function<void()> fix) {
  auto thread = spawner.spawn(ThreadOptions{}, [fix = std::move(fix)] {
    if (fix) fix();
  });
  if (!thread.ok()) {
    LOG_ERROR("Cannot start the launch-agent fix: {}", thread.error());
    return Err("failed to spawn thread: " + thread.error());
  }
  thread->detach();
  return {};
}

Status start_dictionary_pull(Scheduler& scheduler, std::function<void()> pull) {
  auto started = scheduler.repeat(kDictionaryPullFirst, kDictionaryPullPeriod, [pull = std::move(pull)] {
    if (pull) pull();
    // Always asks for another round, unlike the update check, whose own result decides whether it
    // goes on.
    return true;
  });
  if (!started.ok()) {
    LOG_ERROR("Cannot start the dictionary pull: {}", started.error());
    return Err("failed to spawn thread: " + started.error());
  }
  return {};
}

Status start_update_task(Scheduler& scheduler, UpdateCheck check) {
  auto started = scheduler.repeat(kUpdateCheckFirst, kUpdateCheckPeriod, std::move(check));
  if (!started.ok()) {
    LOG_ERROR("Cannot start the update task: {}", started.error());
    return Err("failed to spawn thread: " + started.error());
  }
  return {};
}

}  // namespace tavrine::app
