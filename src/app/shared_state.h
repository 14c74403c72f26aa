#pragma once
// The process-wide objects of the dictation machinery. Created once at start-up and never
// replaced; each lock is held only to copy or change a value.
#include <atomic>
#include <optional>
#include <string>

#include "app/activity_log.h"
#include "app/app_state.h"
#include "base/guarded.h"

namespace tavrine::app {

struct SharedState {
  Guarded<AppState> state{AppState::Idle};
  // The device each recording starts on; nothing means the system's default input.
  Guarded<std::optional<std::string>> selected_device;
  History history;
  ActivityLog activity_log;
  ProcessingGeneration generation;
};

// Set when onboarding finished by itself after a passed key trial; the dashboard takes it
// (reads and clears it in one step) to greet the user once.
inline std::atomic<bool> SETUP_COMPLETED_NOTICE{false};

}  // namespace tavrine::app
