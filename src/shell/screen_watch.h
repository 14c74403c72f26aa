#pragma once
// Tells the core when the monitors or their work areas change (a monitor added, removed or
// resized, a panel or dock that reserves another strut). Several changes that arrive together
// are reported once, on the main thread, after GTK has taken them in.
#include <functional>

namespace tavrine::shell {

// Callable from any thread once the shell runs; the watch lasts for the rest of the process.
void watch_screen_changes(std::function<void()> on_change);

}  // namespace tavrine::shell
