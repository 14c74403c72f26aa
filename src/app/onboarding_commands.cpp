/*
 * Gives the wizard's page commands their bodies and runs the microphone check and key trial behind
 * them. Slow work leaves the calling thread: the sound server is asked on a spawned thread with a
 * bounded wait, and the key trial loops on a thread that reports by events. The bodies share one
 * set of dependencies, one checker and one log filter by shared pointer. The auto-finish flag
 * links commands and trial: a command arms it, and the trial's next release takes it and finishes
 * the setup.
 */
#include "app/onboarding_commands.h"

#include <fmt/format.h>

#include "account/config.h"
#include "base/log.h"
#include "app/normal_flow.h"
#include "platform/key_monitor.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

using Value = nlohmann::ordered_json;
using platform::permissions::MicrophoneDetail;

// For steps whose failure is only worth a log line: the caller goes on.
void log_status(Status status, std::string_view what) {
  if (!status.ok()) LOG_ERROR("{}: {}", what, status.error());
}

}  // namespace

// Turns the platform's answer into the status words the page receives; only a configuration error
// carries a text.
MicCheckPayload mic_check_payload(const MicrophoneDetail& detail) {
  switch (detail.kind) {
    case MicrophoneDetail::Kind::Granted: return {"ok", std::nullopt};
    case MicrophoneDetail::Kind::NoDevice: return {"no_device", std::nullopt};
    case MicrophoneDetail::Kind::ConfigError: return {"config_error", detail.text};
    case MicrophoneDetail::Kind::Denied: return {"denied", std::nullopt};
    case MicrophoneDetail::Kind::NotDetermined: return {"not_granted", std::nullopt};
  }
  // Reached only by a value outside the listed kinds; it counts as not granted, so an unknown
  // answer never passes for a working microphone.
  return {"not_granted", std::nullopt};
}

Value to_json(const MicCheckPayload& payload) {
  Value out = Value::object();
  out["status"] = payload.status;
  // The key is present in both cases, as null when there is no text, so the page sees one shape.
  out["detail"] = payload.detail ? Value(*payload.detail) : Value(nullptr);
  return out;
}

void MicCheckLog::note(const MicCheckPayload& payload) {
  std::lock_guard lock(mu_);
  // last_ is empty at first and an empty optional equals no payload, so the first result is logged
  // in any case.
  if (last_ == payload) return;
  if (payload.detail) LOG_INFO("Onboarding mic check: {} ({})", payload.status, *payload.detail);
  else LOG_INFO("Onboarding mic check: {}", payload.status);
  last_ = payload;
}

BoundedMicCheck::BoundedMicCheck(Probe probe, std::chrono::milliseconds patience, Spawner& spawner)
    : probe_(std::move(probe)), patience_(patience), spawner_(spawner) {}

// Joins the question in flight or starts one, then waits for its answer. Say the server takes 50
// ms and patience is 20 ms: the first call gives up at 20 ms and answers not determined, the probe
// stores its result at 50 ms, and a call one second later asks anew, times out too and returns
// that stored result.
MicrophoneDetail BoundedMicCheck::check() {
  std::unique_lock lock(state_->mu);
  // Read before the spawn and under the lock, so an answer that arrives at any later moment
  // changes the count and ends the wait.
  const std::uint64_t seen = state_->answers;
  if (!state_->in_flight) {
    state_->in_flight = true;
    // The thread owns the state and a copy of the probe, because it can outlive both this call and
    // the checker. The probe runs without the lock; holding it would block callers for as long as
    // the server takes.
    auto thread = spawner_.spawn(ThreadOptions{}, [state = state_, probe = probe_] {
      MicrophoneDetail answer = probe();
      {
        std::lock_guard done(state->mu);
        state->last = std::move(answer);
        ++state->answers;
        state->in_flight = false;
      }
      // Several callers may be waiting on the same question, so all of them are woken.
      state->cv.notify_all();
    });
    if (!thread.ok()) {
      // Without this reset later calls would wait for a thread that does not exist and never ask
      // again.
      state_->in_flight = false;
      return MicrophoneDetail::config_error("Microphone check could not start: " + thread.error());
    }
    thread->detach();
  }
  // The wait gives up the lock, which lets the thread store its answer; the predicate guards
  // against wake-ups without one.
  if (!state_->cv.wait_for(lock, patience_, [&] { return state_->answers != seen; })) {
    LOG_DEBUG("Microphone check still waiting for the sound server; answering the last result");
  }
  return state_->last.value_or(MicrophoneDetail::not_determined());
}

void run_key_trial(shell::AppHandle& app, const KeyMonitorStart& start_monitor, const std::string& activation_key,
                   std::function<void()> finish_after_trial) {
  auto events = start_monitor(activation_key);
  // Whoever started the trial has had its answer by now, so a failure can only be logged.
  if (!events.ok()) {
    LOG_WARN("Key trial monitor failed: {}", events.error());
    return;
  }
  LOG_INFO("Key trial monitor started for onboarding (key={}, uses_altgr={})", activation_key, false);
  while (auto event = events->recv()) {
    switch (*event) {
      case KeyEvent::Pressed:
        LOG_INFO("Key trial: activation key down");
        app.emit(kFnKeyDown, nullptr);
        break;
      case KeyEvent::Released:
        LOG_INFO("Key trial: activation key up (trial passed)");
        app.emit(kFnKeyUp, nullptr);
        // The exchange takes the flag, so a second release, or another trial running beside this
        // one, does not finish the setup again.
        if (AUTO_FINISH_ARMED.exchange(false)) {
          LOG_INFO("Trial passed while armed: finishing setup");
          app.run_on_main(finish_after_trial);
        }
        break;
      case KeyEvent::Escape:
        break;
      case KeyEvent::WrongAlt:
        app.emit(kFnTrialWrongAlt, nullptr);
        break;
    }
  }
}

void install_onboarding_commands(CommandDispatcher& commands, OnboardingCommandDeps deps) {
  // The bodies run long after this function has returned, so they share ownership of the
  // dependencies instead of referring to the parameter.
  auto shared = std::make_shared<OnboardingCommandDeps>(std::move(deps));
  // The checker keeps a reference to the spawner, which must be set and must outlive it.
  auto mic = std::make_shared<BoundedMicCheck>(shared->check_microphone, shared->mic_patience, *shared->spawner);
  auto mic_log = std::make_shared<MicCheckLog>();

  // A command that cannot be installed is logged and the remaining ones are still installed.
  auto provide = [&commands](std::string_view name, CommandBody body) {
    log_status(commands.provide(name, std::move(body)), "Installing an onboarding command");
  };

  provide("cmd_get_onboarding_step", answering([](const ArgReader&) -> Result<Value> {
            return Value(config::load_config().behavior.onboarding_step);
          }));
  provide("cmd_save_onboarding_step", answering_null([](const ArgReader& args) {
            // The command layer has checked the step already.
            if (auto step = args.u32("step"); step.ok()) config::save_onboarding_step(*step);
          }));
  provide("cmd_arm_auto_finish", answering_null([](const ArgReader&) {
            LOG_INFO("Auto-finish armed: the next passed trial press ends setup");
            AUTO_FINISH_ARMED.store(true);
          }));
  provide("cmd_disarm_auto_finish", answering_null([](const ArgReader&) {
            if (AUTO_FINISH_ARMED.exchange(false)) LOG_INFO("Auto-finish disarmed");
          }));
  // The key is read from disk at each start, so a trial uses the key saved last. The answer tells
  // only that the thread was spawned, not that the monitor works.
  provide("cmd_start_fn_trial", answering([shared](const ArgReader&) -> Result<Value> {
            const std::string key = config::load_config().behavior.activation_key;
            auto thread = shared->spawner->spawn(ThreadOptions{}, [shared, key] {
              // The captured shared pointer keeps the dependencies alive for as long as the trial
              // loops.
              run_key_trial(*shared->app, shared->start_key_monitor, key,
                            [flow = shared->flow] { flow->finish_after_trial(); });
            });
            if (!thread.ok()) {
              std::string error = fmt::format("Failed to spawn key trial: {}", thread.error());
              LOG_ERROR("{}", error);
              return Err(std::move(error));
            }
            thread->detach();
            return Value(nullptr);
          }));
  provide("cmd_request_microphone", answering([shared](const ArgReader&) -> Result<Value> {
            if (auto asked = shared->permissions->request_microphone(); !asked.ok()) {
              LOG_WARN("Microphone request failed: {}", asked.error());
              return Err(asked.error());
            }
            return Value(nullptr);
          }));
  provide("cmd_check_microphone_detail", answering([mic, mic_log](const ArgReader&) -> Result<Value> {
            const MicCheckPayload payload = mic_check_payload(mic->check());
            mic_log->note(payload);
            return to_json(payload);
          }));
  provide("cmd_save_onboarding_config", answering_null([shared](const ArgReader& args) {
            // The command layer has refused a cfg it cannot read; nothing is stored then.
            if (auto cfg = args.onboarding_config("cfg"); cfg.ok()) shared->flow->save_config(*cfg);
          }));
  provide("cmd_finish_onboarding", answering_null([shared](const ArgReader&) { shared->flow->finish(); }));
}

// The wizard's flow lives as long as the command bodies that hold it, while app, shared, flow and
// permissions are kept by reference or pointer and must outlive the commands.
void install_onboarding(CommandDispatcher& commands, shell::AppHandle& app, SharedState& shared, NormalFlow& flow,
                        platform::permissions::PermissionsBackend& permissions) {
  auto onboarding = std::make_shared<OnboardingFlow>(
      system_onboarding_env(app, shared, [&flow](const config::Config& settings) { return flow.start(settings); }));
  OnboardingCommandDeps deps;
  deps.app = &app;
  deps.flow = onboarding;
  deps.spawner = &system_spawner();
  deps.start_key_monitor = [](std::string_view key) { return platform::key_monitor::start_key_monitor(key); };
  deps.permissions = &permissions;
  deps.check_microphone = [] { return platform::permissions::check_microphone_detail(); };
  install_onboarding_commands(commands, std::move(deps));
}

}  // namespace tavrine::app
