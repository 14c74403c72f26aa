#pragma once
// The page commands that change the user's settings: activation key (with the key capture
// that finds a new one), mute, transcription model, language (re-localising the tray),
// input device, start at login, and the default language and device list they offer.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/shared_state.h"
#include "app/task_pool.h"
#include "base/clock.h"
#include "base/result.h"
#include "platform/channel.h"
#include "platform/key_monitor.h"
#include "shell/app_handle.h"

namespace tavrine::app {

inline constexpr std::string_view kUnsupportedModel = "Unsupported model: {}";
inline constexpr std::chrono::seconds kKeyCaptureTimeout{60};

// Waits for the first combination the capture sends, until `timeout` has passed on `clock`.
// On time-out capture mode is ended; a channel that closes means capture was already ended
// (or taken over by a newer capture), which is left alone. Either way the answer is
// "Key capture timed out". A received key leaves capture mode on.
Result<std::string> await_captured_key(platform::Receiver<std::string>& keys, std::chrono::steady_clock::duration timeout,
                                       const Clock& clock, const std::function<void()>& stop_capture);

struct SettingsDeps {
  shell::AppHandle* app = nullptr;  // tray icon and start at login
  SharedState* shared = nullptr;    // the selected input device
  // Runs the waits and device queries off the main thread.
  TaskRunner* tasks = nullptr;
  platform::key_monitor::MonitorHub* hub = nullptr;  // the process's monitor when null
  const Clock* clock = nullptr;                      // the system clock when null
  std::chrono::steady_clock::duration capture_timeout = kKeyCaptureTimeout;
  // The names of the input-capable devices, in the order the system lists them.
  std::function<std::vector<std::string>()> list_input_devices;
  // Points the autostart entry at this installation after start at login was switched on.
  std::function<void()> ensure_launch_agent;
  // Runs the saves and the start-at-login reads, which write and flush files, one after
  // another in the order the page sent them and off the main thread; inline when empty.
  std::function<void(std::function<void()>)> post_save;
  // The blocking wait of a key capture; `await_captured_key` with the clock when empty.
  std::function<Result<std::string>(platform::Receiver<std::string>&)> await_key;
};

// The program's own services for these commands.
SettingsDeps system_settings_deps(shell::AppHandle& app, SharedState& shared, TaskRunner& tasks);

// Installs the bodies of the settings commands, each holding a copy of `deps`.
void provide_settings_commands(CommandDispatcher& commands, const SettingsDeps& deps);

}  // namespace tavrine::app
