/*
 * Stores the wizard's choices and hands over to the normal flow once. The wizard's finish and the
 * key trial's automatic one race for a single flag, and the winner marks onboarding completed,
 * closes the setup window and starts the normal flow on its own thread. The trial's way also saves
 * default choices and opens the dashboard.
 */
#include "app/onboarding_flow.h"

#include "app/launch_agent.h"
#include "app/normal_flow.h"
#include "app/setup.h"
#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

Status start_onboarding_flow(shell::AppHandle& app) { return setup_onboarding_flow(app, config::load_config()); }

OnboardingEnv system_onboarding_env(shell::AppHandle& app, SharedState& shared,
                                    std::function<Status(const config::Config&)> start_normal_flow) {
  OnboardingEnv env;
  env.app = &app;
  env.shared = &shared;
  env.spawner = &system_spawner();
  env.start_normal_flow = std::move(start_normal_flow);
  env.fix_launch_agent = [&app] { ensure_launch_agent_interactive(app); };
  env.open_dashboard = [&app] { open_dashboard(app); };
  env.load_config = [] { return config::load_config(); };
  env.detect_os_language = [] { return config::detect_os_language(); };
  return env;
}

OnboardingFlow::OnboardingFlow(OnboardingEnv env) : env_(std::move(env)) {}

void OnboardingFlow::save_config(const OnboardingConfig& cfg) {
  config::save_language(cfg.language);
  config::save_input_device(cfg.input_device);
  // The shared state is set along with the file, so code that reads the device from there sees the
  // choice without a reload.
  env_.shared->selected_device.set(cfg.input_device);
  if (cfg.autostart) {
    (void)env_.app->enable_autostart();
    env_.fix_launch_agent();
  } else {
    (void)env_.app->disable_autostart();
  }
}

bool OnboardingFlow::claim_finish(std::string_view by) {
  // The trial's automatic finish and the page's Finish can both arrive; the second one
  // must not start anything again.
  if (finished_.exchange(true)) {
    LOG_INFO("Onboarding already finished; ignoring the finish from {}", by);
    return false;
  }
  return true;
}

void OnboardingFlow::finish() {
  if (claim_finish("the wizard")) run_finish_steps();
}

void OnboardingFlow::run_finish_steps() {
  // Saved before the settings are loaded below, so the copy handed to the normal flow is read
  // after this write.
  config::save_onboarding_completed(true);
  if (env_.app->has_window(kSetupLabel)) (void)env_.app->close_window(kSetupLabel);
  const config::Config settings = env_.load_config();
  auto thread = env_.spawner->spawn(ThreadOptions{}, [start = env_.start_normal_flow, settings] {
    if (auto started = start(settings); !started.ok()) LOG_ERROR("Failed to start normal flow: {}", started.error());
  });
  if (!thread.ok()) {
    LOG_ERROR("Failed to start normal flow: {}", thread.error());
    return;
  }
  thread->detach();
}

void OnboardingFlow::finish_after_trial() {
  // Claimed before anything is saved: if the wizard has finished already, the defaults below must
  // not overwrite the user's choices.
  if (!claim_finish("the key trial")) return;
  auto language = env_.detect_os_language();
  // No choices come from the page on this way: a missing or empty system language becomes "en", no
  // input device is named, and autostart is on.
  save_config(OnboardingConfig{language && !language->empty() ? *language : "en", std::nullopt, true});
  // Set before either the new thread or the call below can open the dashboard.
  SETUP_COMPLETED_NOTICE.store(true);
  run_finish_steps();
  env_.open_dashboard();
}

}  // namespace tavrine::app
