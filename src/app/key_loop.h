#pragma once
// The dictation key loop. `KeyLoop` decides, from one activation-key event, the time it was
// taken from the channel and the dictation state at that moment, what the dictation should
// do: hold to talk, a short tap that keeps recording through a tap window, a second press
// inside that window latching hands-free recording, Escape as cancel, and a press during
// processing superseding it. `run_key_event_loop` is the thin thread around it.
#include <chrono>
#include <cstdint>
#include <optional>

#include "app/app_state.h"
#include "base/clock.h"
#include "platform/channel.h"
#include "platform/key_monitor.h"

namespace tavrine::app {

using platform::key_monitor::KeyEvent;

class KeyLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A hold longer than this many whole milliseconds stops on release; a shorter one opens
  // the tap window.
  static constexpr std::uint64_t kHoldThresholdMs = 299;
  static constexpr std::chrono::milliseconds kTapWindow{400};

  enum class Action {
    None,
    StartRecording,    // push-to-talk
    StopAndProcess,
    LatchHandsFree,    // the same recording goes on hands-free
    CancelRecording,   // Escape while recording: nothing is transcribed
    Supersede,         // a press while processing: void that result, record anew
    CancelProcessing,  // Escape while processing: void that result, back to idle
  };

  Action on_event(KeyEvent event, TimePoint now, AppState state);
  // The tap window ran out without a second press: a recording still running is processed.
  Action on_tap_expired(AppState state);

  std::optional<TimePoint> tap_deadline() const { return tap_deadline_; }

 private:
  Action on_press(TimePoint now, AppState state);
  Action on_release(TimePoint now, AppState state);
  Action on_escape(AppState state);

  bool key_held_ = false;
  std::optional<TimePoint> press_time_;
  std::optional<TimePoint> tap_deadline_;
};

// Where the loop's events come from: a value, the deadline passing, or the end of the
// channel (no sender left).
class KeyEventSource {
 public:
  virtual ~KeyEventSource() = default;
  // Waits without limit when `deadline` is empty; at a deadline already passed it does not
  // wait at all.
  virtual platform::Received<KeyEvent> next(std::optional<KeyLoop::TimePoint> deadline) = 0;
};

// The key monitor's channel, waited on against `clock`.
class ChannelKeyEvents : public KeyEventSource {
 public:
  ChannelKeyEvents(platform::Receiver<KeyEvent>& events, const Clock& clock) : events_(events), clock_(clock) {}
  platform::Received<KeyEvent> next(std::optional<KeyLoop::TimePoint> deadline) override;

 private:
  platform::Receiver<KeyEvent>& events_;
  const Clock& clock_;
};

// What the loop makes happen; `DictationMachine` in the program.
class KeyLoopActions {
 public:
  virtual ~KeyLoopActions() = default;
  virtual AppState current_state() = 0;
  virtual void start_push_to_talk() = 0;
  virtual void stop_and_process() = 0;
  virtual void latch_hands_free() = 0;
  virtual void cancel_recording_by_escape() = 0;
  virtual void supersede() = 0;
  virtual void cancel_processing() = 0;
};

// Runs until the channel has no sender left. A recording that runs at that moment goes on.
void run_key_event_loop(KeyEventSource& events, KeyLoopActions& actions, const Clock& clock = system_clock());

}  // namespace tavrine::app
