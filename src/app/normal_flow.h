#pragma once
// The normal flow: tray icon, pill, screen watcher, the activation key (or the fallback
// shortcut "Option+Space" in its place) and the dashboard. It starts at most once per
// process: at start-up when the user is signed in and onboarded, or later after a sign-in
// or at the end of onboarding.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.h"
#include "app/app_state.h"
#include "app/background.h"
#include "app/screen_info.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/app_handle.h"

namespace tavrine::app {

inline constexpr std::string_view kFallbackShortcut = "Option+Space";
inline constexpr std::string_view kDashboardLabel = "dashboard";
inline constexpr std::string_view kTrayId = "main";

// What the flows ask of the dictation machinery.
class Dictation {
 public:
  virtual ~Dictation() = default;
  virtual AppState state() = 0;
  virtual void set_state(AppState state) = 0;
  // A push-to-talk recording.
  virtual void start_recording() = 0;
  virtual void stop_and_process() = 0;
  // A press while processing: voids that result and records anew (or goes back to idle
  // when no recording can start).
  virtual void supersede() = 0;
  // The key loop, on the calling thread, until no sender of the channel is left.
  virtual void run_key_loop(KeyReceiver events) = 0;
  // Stops the recorder and deletes what it recorded, without processing it.
  virtual void discard_recording() = 0;
};

// The dashboard window: created when it does not exist, else shown and focused. Failures
// are ignored.
shell::WindowSpec dashboard_window_spec();
void open_dashboard(shell::AppHandle& app);

// The tray menu in a language: "dashboard", a separator, "quit".
std::vector<shell::TrayMenuItem> build_tray_menu(std::string_view language);

enum class FallbackOutcome { Registered, Refused, Unparsable };

struct FlowEnv {
  shell::AppHandle* app = nullptr;
  Dictation* dictation = nullptr;
  std::shared_ptr<ScreenInfo> screens;
  ScreenWatch watch_screens;
  KeyMonitorStart start_key_monitor;
  Spawner* spawner = nullptr;
  std::function<config::Config()> load_config;
  // The launch-agent fix of the start-up flow.
  std::function<void()> fix_launch_agent;
  // Gives the system output back its state before we muted it, behind every mute already
  // asked for; returns when done.
  std::function<void()> restore_output;
  std::function<void(int status)> exit_process;
  std::string tray_icon_png;
};

// The program's own services for everything but the shell and the dictation machinery.
FlowEnv system_flow_env(shell::AppHandle& app, Dictation& dictation);

class NormalFlow {
 public:
  explicit NormalFlow(FlowEnv env);
  NormalFlow(const NormalFlow&) = delete;
  NormalFlow& operator=(const NormalFlow&) = delete;

  // The start-up flow, on the main thread during setup, with the settings read at start.
  // Its key monitor starts on the thread "key-monitor-init", so setup never waits for it.
  Status start_at_startup(const config::Config& startup);
  // After a sign-in or at the end of onboarding, on a background thread. The key monitor
  // starts here with the activation key on disk; "key-handler" runs only the key loop.
  Status start(const config::Config& config);
  bool started() const { return started_.load(); }

  // "dashboard" opens the dashboard; "quit" drops a running recording, restores the output,
  // flushes the log and ends the process.
  void on_tray_menu(const std::string& item_id);
  // The way out for the tray's quit and for SIGTERM, SIGINT or SIGHUP (a desktop logout):
  // drops a running recording, restores the output, flushes the log, ends with status 0.
  void quit(std::string_view why);
  // Each press starts, stops or supersedes a recording; releases are ignored.
  void on_fallback_shortcut(shell::ShortcutState state);
  FallbackOutcome register_fallback_shortcut();

  // What the key threads use: this flow's monitor start, key loop and fallback.
  KeyThreadParts key_thread_parts();

 private:
  bool claim();
  Status create_tray(std::string_view language);
  Status create_pill();

  FlowEnv env_;
  std::atomic<bool> started_{false};
};

}  // namespace tavrine::app
