#pragma once
// The native side of the onboarding wizard: opening its window, storing what it collects,
// and finishing into the normal flow, either through the page's Finish or on its own when
// the key trial passes while armed. The finish runs once per process, whichever comes first.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "account/config.h"
#include "app/command_args.h"
#include "app/shared_state.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/app_handle.h"

namespace tavrine::app {

inline constexpr std::string_view kSetupLabel = "setup";

// Opens the wizard window ("setup"), titled in the settings' language. The entry point for
// the start-up and for the road after a sign-in while onboarding is not complete.
Status start_onboarding_flow(shell::AppHandle& app);

struct OnboardingEnv {
  shell::AppHandle* app = nullptr;
  SharedState* shared = nullptr;
  Spawner* spawner = nullptr;
  // The normal flow after onboarding, run on a thread of its own.
  std::function<Status(const config::Config&)> start_normal_flow;
  // The launch-agent fix, after start at login was switched on.
  std::function<void()> fix_launch_agent;
  std::function<void()> open_dashboard;
  std::function<config::Config()> load_config;
  std::function<std::optional<std::string>()> detect_os_language;
};

class OnboardingFlow {
 public:
  explicit OnboardingFlow(OnboardingEnv env);
  OnboardingFlow(const OnboardingFlow&) = delete;
  OnboardingFlow& operator=(const OnboardingFlow&) = delete;

  // Stores language and device, selects the device, switches start at login.
  void save_config(const OnboardingConfig& cfg);
  // Marks onboarding complete, closes the wizard and starts the normal flow on a thread.
  void finish();
  // The automatic finish after a passed trial; on the main thread.
  void finish_after_trial();
  bool finished() const { return finished_.load(); }

 private:
  bool claim_finish(std::string_view by);
  void run_finish_steps();

  OnboardingEnv env_;
  std::atomic<bool> finished_{false};
};

// The program's own services for the flow.
OnboardingEnv system_onboarding_env(shell::AppHandle& app, SharedState& shared,
                                    std::function<Status(const config::Config&)> start_normal_flow);

}  // namespace tavrine::app
