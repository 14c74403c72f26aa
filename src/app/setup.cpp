/*
 * Picks what the user sees first and starts the two periodic jobs. setup_app looks for a stored
 * token, lets choose_first_window decide, opens that window or starts the normal flow, then
 * schedules the dictionary pull and the update check. The first step that returns an error ends
 * set-up, and the steps after it do not run. Outside services arrive through SetupHooks;
 * system_setup_hooks fills them all except on_deep_link, which has to be set before setup_app is
 * called.
 */
#include "app/setup.h"

#include "account/dictionary_sync.h"
#include "account/session.h"
#include "app/update_commands.h"
#include "base/log.h"
#include "i18n/catalogue.h"
#include "platform/permissions.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

FirstWindow choose_first_window(bool token_stored, bool onboarding_completed,
                                const std::function<bool()>& accessibility_trusted) {
  // A missing token outranks the rest: with none stored and onboarding completed the answer is
  // still Login, and the access check is not called.
  if (!token_stored) return FirstWindow::Login;
  if (!onboarding_completed) return FirstWindow::Onboarding;
  if (!accessibility_trusted()) return FirstWindow::OnboardingAgain;
  return FirstWindow::NormalFlow;
}

shell::WindowSpec login_window_spec() {
  shell::WindowSpec spec;
  spec.label = "login";
  spec.page = "login.html";
  spec.title = "tavrine";
  spec.size = {380, 480};
  spec.resizable = false;
  spec.focused = true;
  spec.dark_theme = true;
  spec.centered = true;
  return spec;
}

shell::WindowSpec setup_window_spec(std::string_view language) {
  shell::WindowSpec spec;
  spec.label = "setup";
  spec.page = "setup.html";
  spec.title = i18n::tr(language, "window.setup_title");
  spec.size = {480, 560};
  // The wizard's column is laid out for this size; long texts scroll inside it.
  spec.resizable = false;
  spec.focused = true;
  spec.centered = true;
  spec.dark_theme = true;
  spec.background = shell::Rgba{0x0F, 0x0F, 0x0F, 0xFF};
  return spec;
}

Status setup_onboarding_flow(shell::AppHandle& app, const config::Config& config) {
  if (auto opened = app.create_window(setup_window_spec(config.behavior.language)); !opened.ok()) return opened;
  LOG_INFO("Onboarding setup wizard opened.");
  return {};
}

SetupHooks system_setup_hooks(shell::AppHandle& app) {
  SetupHooks hooks;
  hooks.load_token = [] { return session::load_token(); };
  hooks.accessibility_trusted = [] { return platform::permissions::check_accessibility(); };
  hooks.save_onboarding_step = [](std::uint32_t step) { config::save_onboarding_step(step); };
  hooks.open_onboarding = setup_onboarding_flow;
  // Does nothing while no token is stored.
  hooks.pull_dictionary = [] { dictionary::pull_from_server(); };
  // The obtain function is taken from the seams once, here, and used for each check; app is held
  // by reference, so it must outlive the hook.
  hooks.check_updates = [&app, obtain = system_update_seams(app).obtain] { return run_update_cycle(app, obtain); };
  return hooks;
}

Status setup_app(shell::AppHandle& app, const config::Config& startup, NormalFlow& flow, const SetupHooks& hooks,
                 Scheduler& scheduler) {
  // First, so that a link that launched the program is not lost.
  app.listen("host://open-url", [on_link = hooks.on_deep_link](const nlohmann::ordered_json& urls) {
    // The listener keeps its own copy of the handler, so it does not depend on hooks staying
    // alive; with an empty handler the link is dropped.
    if (on_link) on_link(urls);
  });

  const bool token = hooks.load_token().has_value();
  const auto first = choose_first_window(token, startup.behavior.onboarding_completed, hooks.accessibility_trusted);
  switch (first) {
    case FirstWindow::Login: {
      LOG_INFO("Not authenticated, showing login window");
      if (auto opened = app.create_window(login_window_spec()); !opened.ok()) return opened;
      LOG_INFO("Login window opened.");
      break;
    }
    case FirstWindow::OnboardingAgain:
      LOG_INFO("Accessibility not granted, re-showing onboarding from step 2");
      // Stored before the fall-through opens the wizard; startup is not touched and still holds
      // the values read when the process started.
      hooks.save_onboarding_step(kOnboardingRestartStep);
      [[fallthrough]];
    case FirstWindow::Onboarding:
      if (auto opened = hooks.open_onboarding(app, startup); !opened.ok()) return opened;
      break;
    case FirstWindow::NormalFlow:
      if (auto started = flow.start_at_startup(startup); !started.ok()) return started;
      break;
  }

  // Both jobs are scheduled whichever window was chosen, so a later sign-in needs no second
  // set-up.
  if (auto pull = start_dictionary_pull(scheduler, hooks.pull_dictionary); !pull.ok()) return pull;
  return start_update_task(scheduler, hooks.check_updates);
}

}  // namespace tavrine::app
