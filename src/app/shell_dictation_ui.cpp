/*
 * Passes the dictation's window requests on to the app's own functions, and the session re-check
 * to a callback.
 */
#include "app/shell_dictation_ui.h"

#include "app/events.h"
#include "app/normal_flow.h"
#include "app/pill_placement.h"
#include "app/sign_in.h"
#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

void ShellDictationUi::resize_pill(AppState) { resize_pill_on_main(app_, current_state_); }

// Qualified because the bare name would find this method.
void ShellDictationUi::surface_login() { app::surface_login(app_); }

void ShellDictationUi::recheck_session_after_block() {
  if (recheck_) recheck_();
}

}  // namespace tavrine::app
