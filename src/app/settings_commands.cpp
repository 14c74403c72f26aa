#include "app/settings_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "account/config.h"
#include "app/launch_agent.h"
#include "app/normal_flow.h"
#include "audio/recorder.h"
#include "base/log.h"
#include "i18n/catalogue.h"
#include "i18n/languages.h"
#include "platform/serial_executor.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

using Value = nlohmann::ordered_json;
namespace km = platform::key_monitor;

// The longest single wait on the channel, so that a clock that is moved on by hand (tests)
// is noticed soon; the real clock never needs it.
constexpr auto kCaptureWaitSlice = std::chrono::milliseconds(100);

// Accepted exactly as written: no trimming, no case folding.
constexpr std::string_view kModels[] = {"", "auto", "mai-transcribe-1.5"};

using Deps = std::shared_ptr<const SettingsDeps>;

km::MonitorHub& hub_of(const SettingsDeps& deps) { return deps.hub ? *deps.hub : km::process_hub(); }
const Clock& clock_of(const SettingsDeps& deps) { return deps.clock ? *deps.clock : system_clock(); }

// Runs `job` off the calling thread when there is a runner for it.
void off_main(const SettingsDeps& deps, std::function<void()> job) {
  if (deps.tasks) deps.tasks->post(std::move(job));
  else job();
}

// A save flushes its file to disk, which can take a long while on a busy disk; the main loop
// keeps serving pastes meanwhile. The job answers once the file is written, so a page that
// waits for the answer reads what it saved.
void in_save_order(const SettingsDeps& deps, const Answer& answer, std::function<Result<Value>()> job) {
  auto run = [answer, job = std::move(job)] {
    try {
      answer(job());
    } catch (const std::exception& e) {
      LOG_ERROR("Saving a setting failed: {}", e.what());
      answer(Err(e.what()));
    }
  };
  if (deps.post_save) deps.post_save(std::move(run));
  else run();
}

Result<Value> done() { return Value(nullptr); }

// One key capture's blocking wait. It answers exactly once: with the key or the wait's
// error; "Task error: …" when the wait threw; and when the runner dropped it unrun, so the
// page never waits for an answer that cannot come. Both failures end capture mode.
class CaptureJob {
 public:
  // The minute counts from `started`, when the capture began, however late the job runs.
  CaptureJob(Deps deps, platform::Receiver<std::string> keys, Answer answer,
             std::chrono::steady_clock::time_point started)
      : deps_(std::move(deps)), keys_(std::move(keys)), answer_(std::move(answer)), started_(started) {}
  CaptureJob(const CaptureJob&) = delete;
  CaptureJob& operator=(const CaptureJob&) = delete;
  ~CaptureJob() {
    if (ran_) return;
    try {
      fail("the task was cancelled");
    } catch (...) {
      // Nothing may leave a destructor; the page's answer is lost with the runner.
    }
  }

  void run() {
    ran_ = true;
    try {
      const Clock& clock = clock_of(*deps_);
      auto key = deps_->await_key ? deps_->await_key(keys_)
                                  : await_captured_key(keys_, deps_->capture_timeout - (clock.now() - started_), clock,
                                                       [hub = &hub_of(*deps_)] { km::stop_key_capture(*hub); });
      if (key.ok()) answer_(Value(*key));
      else answer_(Err(key.error()));
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown failure");
    }
  }

 private:
  void fail(std::string_view why) {
    km::stop_key_capture(hub_of(*deps_));
    answer_(Err(fmt::format("Task error: {}", why)));
  }

  Deps deps_;
  platform::Receiver<std::string> keys_;
  Answer answer_;
  std::chrono::steady_clock::time_point started_;
  bool ran_ = false;
};

Result<Value> save_activation_key(const SettingsDeps& deps, const std::string& key) {
  // On failure the running monitor keeps its combination.
  if (auto saved = config::save_activation_key(key); !saved.ok()) return Err(saved.error());
  if (auto reloaded = km::update_activation_key(hub_of(deps), key); reloaded.ok()) {
    LOG_INFO("Activation key hot-reloaded to '{}'", key);
  } else {
    // For example while the fallback shortcut stands in for the monitor; the key is stored
    // and takes effect at the next start at the latest.
    LOG_WARN("Hot-reload failed (restart may be needed): {}", reloaded.error());
  }
  return done();
}

void save_lang(const SettingsDeps& deps, const std::string& lang) {
  config::save_language(lang);
  // Before the normal flow there is no tray to re-localise.
  if (!deps.app || !deps.app->has_tray(kTrayId)) return;
  if (auto set = deps.app->set_tray_menu(kTrayId, build_tray_menu(lang)); !set.ok())
    LOG_ERROR("Tray menu relocalization failed: {}", set.error());
  if (auto set = deps.app->set_tray_title(kTrayId, i18n::tr(lang, "tray.tooltip")); !set.ok())
    LOG_ERROR("Tray tooltip relocalization failed: {}", set.error());
}

void save_device(const SettingsDeps& deps, std::optional<std::string> device) {
  if (device && device->empty()) device.reset();
  // The file first, then the shared value, holding its lock only to replace it.
  config::save_input_device(device);
  if (deps.shared) deps.shared->selected_device.set(std::move(device));
}

// With `wanted` the switch is set to it (the page sends what it shows), else it is turned
// over. An unreadable state counts as off. Answers the state that results.
bool switch_autostart(const SettingsDeps& deps, std::optional<bool> wanted) {
  shell::AppHandle& app = *deps.app;
  const auto now = app.autostart_enabled();
  const bool on = now.ok() && *now;
  const bool turn_on = wanted.value_or(!on);
  if (turn_on && !on) {
    if (auto enabled = app.enable_autostart(); !enabled.ok())
      LOG_WARN("Start at login could not be switched on: {}", enabled.error());
    if (deps.ensure_launch_agent) deps.ensure_launch_agent();
  } else if (!turn_on && (on || !now.ok())) {
    if (auto disabled = app.disable_autostart(); !disabled.ok())
      LOG_WARN("Start at login could not be switched off: {}", disabled.error());
  }
  return app.autostart_enabled().value_or(false);
}

}  // namespace

Result<std::string> await_captured_key(platform::Receiver<std::string>& keys, std::chrono::steady_clock::duration timeout,
                                       const Clock& clock, const std::function<void()>& stop_capture) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    const auto left = deadline - clock.now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      stop_capture();
      LOG_WARN("Key capture ended with no key ({}); capture released", "timed out waiting on channel");
      return Err("Key capture timed out");
    }
    auto got = keys.recv_for(std::min<std::chrono::steady_clock::duration>(left, kCaptureWaitSlice));
    if (got.status == platform::RecvStatus::Value) return std::move(*got.value);
    if (got.status == platform::RecvStatus::Disconnected) {
      // Capture was ended, or a newer capture took it over: ending it again here would end
      // the newer one, whose page is still waiting for a key.
      LOG_WARN("Key capture ended with no key ({}); capture released", "channel is empty and sending half is closed");
      return Err("Key capture timed out");
    }
  }
}

SettingsDeps system_settings_deps(shell::AppHandle& app, SharedState& shared, TaskRunner& tasks) {
  SettingsDeps deps;
  deps.app = &app;
  deps.shared = &shared;
  deps.tasks = &tasks;
  deps.list_input_devices = [] { return audio::AudioRecorder::list_input_devices(); };
  deps.ensure_launch_agent = [&app] { ensure_launch_agent_interactive(app); };
  deps.post_save = platform::serial_queue();
  return deps;
}

void provide_settings_commands(CommandDispatcher& commands, const SettingsDeps& settings) {
  const Deps deps = std::make_shared<const SettingsDeps>(settings);
  auto provide = [&commands](std::string_view name, CommandBody body) {
    if (auto provided = commands.provide(name, std::move(body)); !provided.ok()) LOG_ERROR("{}", provided.error());
  };

  provide("cmd_save_activation_key", [deps](const ArgReader& args, const Answer& answer) {
    in_save_order(*deps, answer, [deps, key = *args.text("key")] { return save_activation_key(*deps, key); });
  });
  provide("cmd_save_mute", [deps](const ArgReader& args, const Answer& answer) {
    in_save_order(*deps, answer, [mute = *args.boolean("mute")] {
      config::save_mute_on_recording(mute);
      return done();
    });
  });
  provide("cmd_save_stt_model", [deps](const ArgReader& args, const Answer& answer) {
    std::string model = *args.text("model");
    if (std::find(std::begin(kModels), std::end(kModels), model) == std::end(kModels))
      return answer(Err(fmt::format(kUnsupportedModel, model)));
    in_save_order(*deps, answer, [model = std::move(model)] {
      config::save_stt_model(model);
      return done();
    });
  });
  provide("cmd_save_lang", [deps](const ArgReader& args, const Answer& answer) {
    in_save_order(*deps, answer, [deps, lang = *args.text("lang")] {
      save_lang(*deps, lang);
      return done();
    });
  });
  provide("cmd_save_device", [deps](const ArgReader& args, const Answer& answer) {
    in_save_order(*deps, answer, [deps, device = *args.optional_text("device")] {
      save_device(*deps, device);
      return done();
    });
  });
  // In the same queue as the switch, so a read after a switch sees its result.
  provide("cmd_get_autostart", [deps](const ArgReader&, const Answer& answer) {
    in_save_order(*deps, answer, [deps]() -> Result<Value> { return Value(deps->app->autostart_enabled().value_or(false)); });
  });
  provide("cmd_toggle_autostart", [deps](const ArgReader& args, const Answer& answer) {
    in_save_order(*deps, answer, [deps, wanted = *args.optional_boolean("enabled")]() -> Result<Value> {
      return Value(switch_autostart(*deps, wanted));
    });
  });
  provide("cmd_get_default_language", answering([](const ArgReader&) -> Result<Value> {
            return Value(config::detect_os_language().value_or(std::string(i18n::kFallbackLanguage)));
          }));
  // PulseAudio may take its time to answer; the main loop serves pastes meanwhile.
  provide("cmd_list_input_devices", [deps](const ArgReader&, const Answer& answer) {
    off_main(*deps, [deps, answer] {
      try {
        Value names = Value::array();
        if (deps->list_input_devices)
          for (auto& name : deps->list_input_devices()) names.push_back(std::move(name));
        answer(std::move(names));
      } catch (const std::exception& e) {
        LOG_ERROR("Listing input devices failed: {}", e.what());
        answer(Err(e.what()));
      }
    });
  });
  provide("cmd_start_key_capture", [deps](const ArgReader&, const Answer& answer) {
    const auto started = clock_of(*deps).now();
    LOG_INFO("Starting key capture");
    auto keys = km::start_key_capture(hub_of(*deps));
    if (!keys.ok()) {
      answer(Err(keys.error()));
      return;
    }
    // The wait of up to a minute runs as a job of its own, so this task's worker is free.
    auto job = std::make_shared<CaptureJob>(deps, std::move(*keys), answer, started);
    off_main(*deps, [job] { job->run(); });
  });
  provide("cmd_stop_key_capture", answering_null([deps](const ArgReader&) { km::stop_key_capture(hub_of(*deps)); }));
}

}  // namespace tavrine::app
