#pragma once
#include <chrono>
#include <functional>

namespace tavrine::test {

// Runs the default GLib main context on this thread until `done` holds or `bound` has
// passed; its last answer. The bound only guards against a hang.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace tavrine::test
