#pragma once
// The dictation's view of the windows over the desktop shell: events to every page, the pill
// placed for each state, and the login prompt in the dashboard.
#include <functional>

#include "app/dictation_ui.h"
#include "shell/app_handle.h"

namespace tavrine::app {

class ShellDictationUi : public DictationUi {
 public:
  // `current_state` reads the dictation's state as it is now.
  ShellDictationUi(shell::AppHandle& app, std::function<AppState()> current_state)
      : app_(app), current_state_(std::move(current_state)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }
  // One main-thread pass for the state current when it runs, which may already be newer
  // than `state`.
  void resize_pill(AppState state) override;
  void surface_login() override;
  void recheck_session_after_block() override;
  // What the re-check after a refused dictation runs; set once before the first dictation.
  void set_session_recheck(std::function<void()> recheck) { recheck_ = std::move(recheck); }

 private:
  shell::AppHandle& app_;
  std::function<AppState()> current_state_;
  std::function<void()> recheck_;
};

}  // namespace tavrine::app
