/*
 * Both switches cover the four enumerators without a default, so a compiler can warn when a state
 * is added; a value outside the enum falls through to the idle name.
 */
#include "app/app_state.h"

namespace tavrine::app {

std::string_view event_name(AppState state) {
  switch (state) {
    case AppState::Idle: return "idle";
    case AppState::PushToTalk: return "push-to-talk";
    case AppState::HandsFree: return "hands-free";
    case AppState::Processing: return "processing";
  }
  return "idle";
}

std::string_view variant_name(AppState state) {
  switch (state) {
    case AppState::Idle: return "Idle";
    case AppState::PushToTalk: return "PushToTalk";
    case AppState::HandsFree: return "HandsFree";
    case AppState::Processing: return "Processing";
  }
  return "Idle";
}

}  // namespace tavrine::app
