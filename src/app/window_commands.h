#pragma once
// The bodies of the page commands that manage the pill and dashboard windows. They run on the
// main thread, answer nothing and report no error of their own.
#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/screen_info.h"
#include "shell/app_handle.h"

namespace tavrine::app {

class WindowCommands {
 public:
  // `dictation_state` is the dictation's state now; without it the pill counts as idle.
  WindowCommands(shell::AppHandle& app, std::shared_ptr<ScreenInfo> screens, std::function<AppState()> dictation_state = {})
      : app_(app), screens_(std::move(screens)), dictation_state_(std::move(dictation_state)) {}

  // cmd_show_pill and cmd_resize_pill_idle: the small window at the anchor. The page asks
  // from what it last heard, which can be behind: its first frame may come after a
  // recording began. While a dictation runs its state keeps the large window.
  void show_pill();
  // cmd_resize_pill_hover: the large window around the same anchor.
  void resize_pill_hover();
  // cmd_save_pill_position: the anchor of the pill where the user left its window.
  void save_pill_position();
  // cmd_reset_pill_position: forgets the anchor and places the pill at its default place.
  void reset_pill_position();
  // cmd_open_dashboard.
  void open_dashboard();
  // cmd_open_dashboard_logs: the dashboard, and "switch-page" with "logs" for its page once
  // that page listens (a new one needs about 400 ms before it does).
  void open_dashboard_logs();

 private:
  shell::AppHandle& app_;
  std::shared_ptr<ScreenInfo> screens_;
  std::function<AppState()> dictation_state_;
};

}  // namespace tavrine::app
