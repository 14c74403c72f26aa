#pragma once
// The page commands of the onboarding wizard: its saved step, the microphone check and
// request, the key trial with its auto-finish flag, and the two commands that store the
// wizard's choices and finish it.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/background.h"
#include "app/commands.h"
#include "app/onboarding_flow.h"
#include "base/thread.h"
#include "platform/permissions.h"
#include "shell/app_handle.h"

namespace tavrine::app {

// While set, the next passed key trial finishes the setup on its own.
inline std::atomic<bool> AUTO_FINISH_ARMED{false};

struct MicCheckPayload {
  std::string status;
  std::optional<std::string> detail;
  bool operator==(const MicCheckPayload&) const = default;
};

MicCheckPayload mic_check_payload(const platform::permissions::MicrophoneDetail& detail);
nlohmann::ordered_json to_json(const MicCheckPayload& payload);

// Logs a check result only when it differs from the last one logged: the wizard polls
// every second.
class MicCheckLog {
 public:
  void note(const MicCheckPayload& payload);

 private:
  std::mutex mu_;
  std::optional<MicCheckPayload> last_;
};

// The microphone check on the main thread must never stall it: the sound server is asked
// on a thread of its own, and the caller waits at most `patience` for a fresh answer. A
// server slower than that yields the last answer it gave (not granted before the first);
// at most one question is in flight.
class BoundedMicCheck {
 public:
  using Probe = std::function<platform::permissions::MicrophoneDetail()>;
  BoundedMicCheck(Probe probe, std::chrono::milliseconds patience, Spawner& spawner);
  platform::permissions::MicrophoneDetail check();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool in_flight = false;
    std::uint64_t answers = 0;
    std::optional<platform::permissions::MicrophoneDetail> last;
  };
  Probe probe_;
  std::chrono::milliseconds patience_;
  Spawner& spawner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline constexpr std::chrono::milliseconds kMicCheckPatience{20};

inline constexpr std::string_view kFnKeyDown = "fn-key-down";
inline constexpr std::string_view kFnKeyUp = "fn-key-up";
inline constexpr std::string_view kFnTrialWrongAlt = "fn-trial-wrong-alt";

// The key trial: a monitor of its own beside any other, whose presses and releases reach
// every page. A release while auto-finish is armed hands the finish to the main thread.
// Returns when the monitor's channel closes.
void run_key_trial(shell::AppHandle& app, const KeyMonitorStart& start_monitor, const std::string& activation_key,
                   std::function<void()> finish_after_trial);

struct OnboardingCommandDeps {
  shell::AppHandle* app = nullptr;
  std::shared_ptr<OnboardingFlow> flow;
  Spawner* spawner = nullptr;
  KeyMonitorStart start_key_monitor;
  platform::permissions::PermissionsBackend* permissions = nullptr;
  BoundedMicCheck::Probe check_microphone;
  std::chrono::milliseconds mic_patience = kMicCheckPatience;
};

// Installs the bodies of the wizard's commands.
void install_onboarding_commands(CommandDispatcher& commands, OnboardingCommandDeps deps);

class NormalFlow;
// The program's wizard: its flow (held by its commands) and its commands over the
// real key monitor, sound server and autostart folder.
void install_onboarding(CommandDispatcher& commands, shell::AppHandle& app, SharedState& shared, NormalFlow& flow,
                        platform::permissions::PermissionsBackend& permissions);

}  // namespace tavrine::app
