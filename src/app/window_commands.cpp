/*
 * Carries out the page's window requests by joining the window handle, the screen information and
 * the stored settings. The pill's size follows from a form, its place from a saved anchor.
 */
#include "app/window_commands.h"

#include "account/config.h"
#include "app/events.h"
#include "app/normal_flow.h"
#include "app/pill_placement.h"

namespace tavrine::app {
void WindowCommands::show_pill() {
  const AppState state = dictation_state_ ? dictation_state_() : AppState::Idle;
  resize_pill(app_, *screens_, pill_form(state));
}

void WindowCommands::resize_pill_hover() { resize_pill(app_, *screens_, PillForm::Expanded); }

void WindowCommands::save_pill_position() {
  // Without a window or its geometry, the anchor saved earlier stays untouched.
  if (!app_.has_window(kPillLabel)) return;
  auto geometry = app_.window_geometry(kPillLabel);
  if (!geometry.ok()) return;
  const Point anchor = anchor_from_window(*geometry);
  config::save_pill_position(anchor.x, anchor.y);
}

void WindowCommands::reset_pill_position() {
  // The anchor is forgotten before the resize, so that the placement no longer finds it.
  config::reset_pill_position();
  resize_pill(app_, *screens_, PillForm::Idle);
}

void WindowCommands::open_dashboard() { app::open_dashboard(app_); }

void WindowCommands::open_dashboard_logs() {
  app::open_dashboard(app_);
  app_.emit_to_listening_page(kDashboardLabel, events::kSwitchPage, "logs");
}

}  // namespace tavrine::app
