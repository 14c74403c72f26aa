#pragma once
#include <chrono>
#include <functional>

namespace tavrine::test {

// Polls `done` every 20 ms until it holds or `limit` has passed; its last answer.
// For waits on another process, whose progress no clock of ours can drive.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace tavrine::test
