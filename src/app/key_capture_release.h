#pragma once
// Ends a key capture when the window whose page started it goes away, so capture mode never
// outlives its page (while it is on, the activation key does nothing).
#include <string_view>

#include "platform/key_monitor.h"

namespace tavrine::app {

// True when the window was "setup" or "dashboard" and a capture was running; it is ended then.
bool release_key_capture_for_window(std::string_view label,
                                    platform::key_monitor::MonitorHub& hub = platform::key_monitor::process_hub());

}  // namespace tavrine::app
