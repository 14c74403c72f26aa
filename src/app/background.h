#pragma once
// The long-lived background work around the normal flow: the key threads that run the
// dictation key loop (and hand over to the fallback shortcut when it ends), the launch-agent
// fix at start-up, the hourly dictionary pull and the update task.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/scheduler.h"
#include "base/thread.h"
#include "platform/channel.h"
#include "platform/key_monitor.h"

namespace tavrine::app {

using KeyEvent = platform::key_monitor::KeyEvent;
using KeyReceiver = platform::Receiver<KeyEvent>;
using KeyMonitorStart = std::function<Result<KeyReceiver>(std::string_view activation_key)>;

inline constexpr std::chrono::milliseconds kDictionaryPullFirst{3'000};
inline constexpr std::chrono::milliseconds kDictionaryPullPeriod{3'600'000};
inline constexpr std::chrono::milliseconds kUpdateCheckFirst{5'000};
inline constexpr std::chrono::milliseconds kUpdateCheckPeriod{14'400'000};

struct KeyThreadParts {
  KeyMonitorStart start_key_monitor;
  // Returns once no sender of the channel is left.
  std::function<void(KeyReceiver)> run_key_loop;
  std::function<void()> register_fallback;
};

// "key-monitor-init": starts the monitor itself, then runs the key loop on its channel; the
// fallback shortcut takes over when the monitor cannot start or the loop ends.
void init_key_monitor_and_loop(const KeyThreadParts& parts, const std::string& activation_key);
// "key-handler": runs the key loop on a monitor started by its starter, then hands over to
// the fallback shortcut.
void run_key_handler(const KeyThreadParts& parts, KeyReceiver events);

// Runs the launch-agent fix once on an unnamed thread.
Status start_launch_agent_fix(Spawner& spawner, std::function<void()> fix);

// Pulls the dictionary 3 s from now and then an hour after the end of each pull, for ever.
Status start_dictionary_pull(Scheduler& scheduler, std::function<void()> pull);

// One update check: true to be asked again after the period, false when the task is over.
using UpdateCheck = std::function<bool()>;
// The update task: the first check 5 s from now, then every four hours while it goes on.
Status start_update_task(Scheduler& scheduler, UpdateCheck check);

}  // namespace tavrine::app
