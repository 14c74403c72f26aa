#pragma once
// The stack of the latest exception thrown on the calling thread, noted at the throw, for
// threads that asked for it (spawn_thread's do).
#include <span>

namespace tavrine {

inline constexpr int kMaxThrowFrames = 64;

void watch_throws_on_this_thread();
// Innermost frame first: the function that threw. Empty before the first throw.
std::span<void* const> last_throw_frames();

}  // namespace tavrine
