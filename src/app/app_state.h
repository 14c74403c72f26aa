#pragma once
// What the dictation machinery is doing right now, and the counter that makes the result of
// an older dictation void once a newer one (or a cancel) has taken over.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tavrine::app {

enum class AppState : std::uint8_t { Idle = 0, PushToTalk = 1, HandsFree = 2, Processing = 3 };

// The name the pages see in "state-change": "idle", "push-to-talk", "hands-free", "processing".
std::string_view event_name(AppState state);
// The name log records use: "Idle", "PushToTalk", "HandsFree", "Processing".
std::string_view variant_name(AppState state);
constexpr bool is_recording(AppState state) {
  return state == AppState::PushToTalk || state == AppState::HandsFree;
}

// Moved on by every stop, in the same step as its move to Processing (each job gets the
// value after its own step), and by a supersede or cancel of a processing; never moved back.
// A job is current while the value is still its own.
class ProcessingGeneration {
 public:
  // Adds one and answers the new value.
  std::uint64_t advance() { return value_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  std::uint64_t current() const { return value_.load(std::memory_order_acquire); }
  bool is_current(std::uint64_t generation) const { return current() == generation; }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace tavrine::app
