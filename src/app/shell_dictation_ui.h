#pragma once
// The dictation's view of the windows over the desktop shell: events to every page, the pill
// placed for each state, and the login prompt in the dashboard.
#include <functional>

#include "app/dictation_ui.h"
#include "shell/app_handle.h"

namespace tavrine::app {

// Tells every page the session is over and shows the dashboard with its login prompt.
void surface_login(shell::AppHandle& app);

class ShellDictationUi : public DictationUi {
 public:
  // `current_state` reads the dictation's state as it is now.
  ShellDictationUi(shell::AppHandle& app, std::function<AppState()> current_state)
      : app_(app), current_state_(std::move(current_state)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }
  // One main-thread pass for the state current when it runs, which may already be newer
  // than `state`.
  void resize_pill(AppState state) override;
  void surface_login() override { app::surface_login(app_); }
  void recheck_session_after_block() override;

 private:
  shell::AppHandle& app_;
  std::function<AppState()> current_state_;
};

}  // namespace tavrine::app
