#include "app/shell_dictation_ui.h"

#include "app/events.h"
#include "app/normal_flow.h"
#include "app/pill_placement.h"
#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

void surface_login(shell::AppHandle& app) {
  const bool had_dashboard = app.has_window(kDashboardLabel);
  app.emit(events::kSessionExpired, nullptr);
  app.run_on_main([&app] { open_dashboard(app); });
  // A dashboard created just now may miss the event while its page loads; the repeated
  // notice for that case comes with the account commands.
  if (!had_dashboard) LOG_DEBUG("Dashboard created for the login prompt");
}

void ShellDictationUi::resize_pill(AppState) { resize_pill_on_main(app_, current_state_); }

void ShellDictationUi::recheck_session_after_block() {
  LOG_DEBUG("No session re-check after a refused account in this build");
}

}  // namespace tavrine::app
