#pragma once
// The set-up step that the shell runs once when its loop is ready: it subscribes the
// deep-link handler, chooses the first window (login, onboarding wizard or the normal flow)
// and starts the periodic jobs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/config.h"
#include "app/background.h"
#include "app/normal_flow.h"
#include "base/result.h"
#include "base/scheduler.h"
#include "shell/app_handle.h"

namespace tavrine::app {

enum class FirstWindow {
  Login,
  Onboarding,
  // Onboarding was finished but input access has gone: the wizard again, from step 2.
  OnboardingAgain,
  NormalFlow,
};

// The first matching row wins; input access is asked only when it decides anything.
FirstWindow choose_first_window(bool token_stored, bool onboarding_completed,
                                const std::function<bool()>& accessibility_trusted);

// The step the wizard resumes at after input access was lost: the microphone step.
inline constexpr std::uint32_t kOnboardingRestartStep = 2;

shell::WindowSpec login_window_spec();
// The onboarding wizard's window, titled in the settings' language.
shell::WindowSpec setup_window_spec(std::string_view language);
Status setup_onboarding_flow(shell::AppHandle& app, const config::Config& config);

struct SetupHooks {
  std::function<std::optional<std::string>()> load_token;
  std::function<bool()> accessibility_trusted;
  std::function<void(std::uint32_t step)> save_onboarding_step;
  // The deep-link handler; it gets the payload of "host://open-url".
  std::function<void(const nlohmann::ordered_json& urls)> on_deep_link;
  std::function<Status(shell::AppHandle&, const config::Config&)> open_onboarding;
  std::function<void()> pull_dictionary;
  UpdateCheck check_updates;
};

// The program's own session, permission and settings services, and the packaged updater.
SetupHooks system_setup_hooks(shell::AppHandle& app);

// `startup` is the settings read when the process started; setup reads no settings itself.
Status setup_app(shell::AppHandle& app, const config::Config& startup, NormalFlow& flow, const SetupHooks& hooks,
                 Scheduler& scheduler);

}  // namespace tavrine::app
