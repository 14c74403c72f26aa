#pragma once
// What the dictation asks of the windows: events to every page, the pill's size for a state,
// the login prompt, and the session re-check after the service refused the account.
#include <nlohmann/json.hpp>

#include <string_view>

#include "app/app_state.h"

namespace tavrine::app {

class DictationUi {
 public:
  virtual ~DictationUi() = default;
  // To every window; a failure to deliver is dropped.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // After a change to `state`; the pill may follow a newer state if one was stored since.
  virtual void resize_pill(AppState state) = 0;
  // Shows the dashboard with its login prompt.
  virtual void surface_login() = 0;
  // Asks the service for the session again in the background after a "blocked:" answer.
  virtual void recheck_session_after_block() = 0;
};

}  // namespace tavrine::app
