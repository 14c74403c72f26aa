#include "app/run.h"

#include "app/key_capture_release.h"
#include "app/normal_flow.h"

namespace tavrine::app {

void handle_run_event(shell::AppHandle& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      // Closing the last window never ends the program; a restart goes through regardless.
      event.prevent_exit = true;
      break;
    case shell::RunEvent::Kind::WindowCloseRequested:
    case shell::RunEvent::Kind::WindowDestroyed:
      release_key_capture_for_window(event.label);
      break;
    case shell::RunEvent::Kind::Reopen:
      open_dashboard(app);
      break;
    case shell::RunEvent::Kind::Ready:
      break;
  }
}

}  // namespace tavrine::app
