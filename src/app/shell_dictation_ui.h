#pragma once
// The dictation's view of the windows over the desktop shell: events to every page, the pill
// placed for each state, and the login prompt in the dashboard.
#include <memory>

#include "app/dictation_ui.h"
#include "app/screen_info.h"
#include "shell/app_handle.h"

namespace tavrine::app {

// Tells every page the session is over and shows the dashboard with its login prompt.
void surface_login(shell::AppHandle& app);

class ShellDictationUi : public DictationUi {
 public:
  ShellDictationUi(shell::AppHandle& app, std::shared_ptr<ScreenInfo> screens)
      : app_(app), screens_(std::move(screens)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }
  void resize_pill(AppState state) override;
  void surface_login() override { app::surface_login(app_); }
  void recheck_session_after_block() override;

 private:
  shell::AppHandle& app_;
  std::shared_ptr<ScreenInfo> screens_;
};

}  // namespace tavrine::app
