/*
 * Brings up the tray, the pill, the screen watcher, the activation key and the dashboard, and ends
 * the process on quit. Both ways in pass a one-time claim first, then build tray, pill and watcher
 * in that order and return the first error. They part at the key monitor: at start-up a spawned
 * thread starts it, later the calling thread does. The fallback shortcut steers the same dictation
 * object by its current state. Callbacks keep a raw pointer to the flow, which must therefore
 * outlive the tray, the shortcut and the key threads.
 */
#include "app/normal_flow.h"

#include <unistd.h>

#include <chrono>

#include "app/launch_agent.h"
#include "app/pill_placement.h"
#include "app/tray_icon.h"
#include "base/log.h"
#include "i18n/catalogue.h"
#include "platform/audio_control.h"
#include "platform/linux/pulse_audio_backend.h"
#include "shell/accelerator.h"
#include "shell/screen_watch.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

shell::WindowSpec dashboard_window_spec() {
  shell::WindowSpec spec;
  // open_dashboard finds the window by this label; with another one it would miss the open window
  // and create a second.
  spec.label = std::string(kDashboardLabel);
  spec.page = "dashboard.html";
  spec.title = "tavrine";
  spec.size = {820, 636};
  spec.min_size = shell::LogicalSize{700, 420};
  spec.resizable = true;
  spec.focused = true;
  spec.background = shell::Rgba{0x0F, 0x0F, 0x0F, 0xFF};
  spec.dark_theme = true;
  spec.centered = true;
  // Closing the dashboard gives its memory back: its web process goes with the window.
  spec.own_web_process = true;
  return spec;
}

// The look-up by label lets the tray, both start paths and the end of the key trial call this
// freely without piling up windows.
void open_dashboard(shell::AppHandle& app) {
  if (app.has_window(kDashboardLabel)) {
    (void)app.show_window(kDashboardLabel);
    (void)app.focus_window(kDashboardLabel);
    return;
  }
  (void)app.create_window(dashboard_window_spec());
}

// The ids stay the same in every language because on_tray_menu compares them; only the labels are
// translated.
std::vector<shell::TrayMenuItem> build_tray_menu(std::string_view language) {
  return {
      {"dashboard", i18n::tr(language, "tray.dashboard"), true},
      shell::TrayMenuItem::separator(),
      {"quit", i18n::tr(language, "tray.quit"), true},
  };
}

// Keeps app and dictation as raw pointers or references, also inside the callbacks, so both must
// outlive the returned env and its copies.
FlowEnv system_flow_env(shell::AppHandle& app, Dictation& dictation) {
  FlowEnv env;
  env.app = &app;
  env.dictation = &dictation;
  env.screens = std::make_shared<ShellScreenInfo>(app);
  env.watch_screens = [](std::function<void()> on_change) { shell::watch_screen_changes(std::move(on_change)); };
  env.start_key_monitor = [](std::string_view key) { return platform::key_monitor::start_key_monitor(key); };
  env.spawner = &system_spawner();
  env.load_config = [] { return config::load_config(); };
  env.fix_launch_agent = [&app] { ensure_launch_agent_interactive(app); };
  // Through the recording's own queue: a mute still queued there would otherwise run after
  // this restore, and the process would end with the output muted.
  env.restore_output = [] { platform::audio_control::audio_queue().restore_and_wait(std::chrono::seconds(3)); };
  // _exit runs no destructors and no atexit handlers, so whatever must happen before the end has
  // to be done in quit first.
  env.exit_process = [](int status) { ::_exit(status); };
  env.tray_icon_png = tray_icon_png();
  return env;
}

NormalFlow::NormalFlow(FlowEnv env) : env_(std::move(env)) {}

// The exchange sets the flag and reads its old value in one step: when two threads start the flow
// at once, exactly one sees false and goes on. The loser's start returns an ok status.
bool NormalFlow::claim() {
  if (started_.exchange(true)) {
    LOG_INFO("Normal flow already started; not starting it again");
    return false;
  }
  return true;
}

Status NormalFlow::create_tray(std::string_view language) {
  shell::TraySpec tray;
  tray.id = std::string(kTrayId);
  tray.icon_png = env_.tray_icon_png;
  tray.title = i18n::tr(language, "tray.tooltip");
  tray.menu = build_tray_menu(language);
  // Holds this, not a copy; the class cannot be copied, so the handler and the flow share one
  // started flag and one env.
  tray.on_menu = [this](const std::string& id) { on_tray_menu(id); };
  return env_.app->create_tray(std::move(tray));
}

Status NormalFlow::create_pill() {
  // The place is worked out for the idle form, the one the pill has before any dictation.
  const Point place = pill_position(*env_.screens, pill_layout(PillForm::Idle).pill);
  shell::WindowSpec spec = pill_window_spec(place);
  // A click or a drag on the pill must leave the focus where the next paste goes.
  spec.focusable = false;
  return env_.app->create_window(spec);
}

// The monitor start is copied, while the loop and the fallback go through this flow.
KeyThreadParts NormalFlow::key_thread_parts() {
  return KeyThreadParts{
      env_.start_key_monitor,
      [this](KeyReceiver events) { env_.dictation->run_key_loop(std::move(events)); },
      [this] { register_fallback_shortcut(); },
  };
}

Status NormalFlow::start_at_startup(const config::Config& startup) {
  if (!claim()) return {};
  if (auto fixed = start_launch_agent_fix(*env_.spawner, env_.fix_launch_agent); !fixed.ok()) return fixed;
  if (auto tray = create_tray(startup.behavior.language); !tray.ok()) return tray;
  if (auto pill = create_pill(); !pill.ok()) return pill;
  setup_dock_watcher(*env_.app, env_.screens, [d = env_.dictation] { return d->state(); }, env_.watch_screens);
  open_dashboard(*env_.app);
  // The thread gets its own copies of the parts and the key: startup is only a reference and may
  // be gone by the time the thread reads it.
  auto thread = env_.spawner->spawn(ThreadOptions{"key-monitor-init"},
                                    [parts = key_thread_parts(), key = startup.behavior.activation_key] {
                                      init_key_monitor_and_loop(parts, key);
                                    });
  if (!thread.ok()) return Err("Failed to spawn key-monitor-init: " + thread.error());
  thread->detach();
  LOG_INFO("tavrine started.");
  return {};
}

Status NormalFlow::start(const config::Config& config) {
  if (!claim()) return {};
  if (auto tray = create_tray(config.behavior.language); !tray.ok()) return tray;
  if (auto pill = create_pill(); !pill.ok()) return pill;
  setup_dock_watcher(*env_.app, env_.screens, [d = env_.dictation] { return d->state(); }, env_.watch_screens);
  // The activation key on disk now, which onboarding may just have changed.
  const auto current = env_.load_config();
  // Started before any thread is spawned, so a failure is known here and the fallback can be
  // registered on this same thread.
  auto events = env_.start_key_monitor(current.behavior.activation_key);
  if (events.ok()) {
    LOG_INFO("Key monitor active. Press activation key to record.");
    // The lambda is not mutable, so a receiver captured by value would be const and could not be
    // moved out. Through the shared pointer it can, once: the body must not run twice.
    auto receiver = std::make_shared<KeyReceiver>(std::move(*events));
    auto thread = env_.spawner->spawn(ThreadOptions{"key-handler"}, [parts = key_thread_parts(), receiver] {
      run_key_handler(parts, std::move(*receiver));
    });
    if (!thread.ok()) return Err("Failed to spawn key-handler: " + thread.error());
    thread->detach();
  } else {
    LOG_WARN("Key monitor failed: {}. Using fallback shortcut.", events.error());
    // A refused shortcut goes on to the dashboard just as a registered one does; only an
    // unparsable one returns here.
    if (register_fallback_shortcut() == FallbackOutcome::Unparsable) {
      LOG_INFO("tavrine started (no key monitor, no fallback).");
      return {};
    }
  }
  open_dashboard(*env_.app);
  LOG_INFO("tavrine started.");
  return {};
}

// Parsing comes first so that a shortcut text that cannot be read is told apart from one that
// could not be registered.
FallbackOutcome NormalFlow::register_fallback_shortcut() {
  if (auto parsed = shell::parse_accelerator(kFallbackShortcut); !parsed.ok()) {
    LOG_ERROR("Failed to parse shortcut: {}", parsed.error());
    return FallbackOutcome::Unparsable;
  }
  auto registered = env_.app->register_shortcut(
      kFallbackShortcut, [this](const std::string&, shell::ShortcutState state) { on_fallback_shortcut(state); });
  if (!registered.ok()) {
    // Without it and without the key monitor nothing starts a dictation: say so.
    LOG_WARN("Failed to register the fallback shortcut {}: {}", kFallbackShortcut, registered.error());
    return FallbackOutcome::Refused;
  }
  return FallbackOutcome::Registered;
}

// One key serves as a toggle: a press in Idle starts a recording, the next press stops and
// processes it, and a press during Processing supersedes that result. As releases do nothing,
// letting go of the keys does not end the recording.
void NormalFlow::on_fallback_shortcut(shell::ShortcutState state) {
  if (state == shell::ShortcutState::Released) return;
  Dictation& d = *env_.dictation;
  switch (d.state()) {
    case AppState::Idle:
      d.start_recording();
      break;
    case AppState::PushToTalk:
    case AppState::HandsFree:
      d.stop_and_process();
      break;
    case AppState::Processing:
      d.supersede();
      break;
  }
}

void NormalFlow::on_tray_menu(const std::string& item_id) {
  if (item_id == "dashboard") {
    open_dashboard(*env_.app);
    return;
  }
  // Ids other than the two known ones are ignored.
  if (item_id != "quit") return;
  quit("tray menu");
}

// The order matters: the recording is dropped while the process still lives, the output is
// restored next, the log is flushed after both so their lines are kept, and the exit comes last.
// With the system env the restore is given three seconds.
void NormalFlow::quit(std::string_view why) {
  LOG_INFO("Quitting ({})", why);
  // The process ends at once below: nothing would delete the recording's file after this.
  if (is_recording(env_.dictation->state())) env_.dictation->discard_recording();
  env_.restore_output();
  log::flush();
  env_.exit_process(0);
}

}  // namespace tavrine::app
