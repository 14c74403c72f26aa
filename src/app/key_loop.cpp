/*
 * Turns activation-key events into dictation actions. The loop thread waits for an event or the
 * tap deadline, reads the current dictation state, lets `KeyLoop` decide, and performs the action
 * before waiting again. `KeyLoop` keeps just the held flag and two times; the dictation state is
 * passed in anew each time, since other callers can change it between events.
 */
#include "app/key_loop.h"

#include <algorithm>

#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
}  // namespace

KeyLoop::Action KeyLoop::on_event(KeyEvent event, TimePoint now, AppState state) {
  switch (event) {
    case KeyEvent::Pressed:
      if (key_held_) return Action::None;  // a repeated press
      key_held_ = true;
      return on_press(now, state);
    case KeyEvent::Released:
      // Cleared whatever the state is, or the next press would be taken for a repeat.
      key_held_ = false;
      return on_release(now, state);
    case KeyEvent::Escape:
      return on_escape(state);
    case KeyEvent::WrongAlt:
      return Action::None;
  }
  return Action::None;
}

KeyLoop::Action KeyLoop::on_press(TimePoint now, AppState state) {
  switch (state) {
    case AppState::Idle:
      press_time_ = now;
      tap_deadline_.reset();
      return Action::StartRecording;
    case AppState::PushToTalk:
      // Pressed at 0 ms and released at 120 ms, the window ends at 520: a press at 519 latches,
      // one at 520 does not.
      if (tap_deadline_ && now < *tap_deadline_) {
        tap_deadline_.reset();
        press_time_.reset();
        return Action::LatchHandsFree;
      }
      return Action::None;
    case AppState::HandsFree:
      tap_deadline_.reset();
      press_time_.reset();
      return Action::StopAndProcess;
    case AppState::Processing:
      // The superseding press begins a new recording, so its hold is timed from here.
      press_time_ = now;
      tap_deadline_.reset();
      return Action::Supersede;
  }
  return Action::None;
}

KeyLoop::Action KeyLoop::on_release(TimePoint now, AppState state) {
  // This also covers the release of the press that latched or stopped a hands-free recording.
  if (state != AppState::PushToTalk) return Action::None;
  // A release after 299 ms opens the tap window, one after 300 ms stops. Without a press time the
  // release stops as well.
  if (press_time_ && duration_ms(now - *press_time_) <= kHoldThresholdMs) {
    tap_deadline_ = now + kTapWindow;
    return Action::None;
  }
  tap_deadline_.reset();
  return Action::StopAndProcess;
}

KeyLoop::Action KeyLoop::on_escape(AppState state) {
  switch (state) {
    case AppState::PushToTalk:
    case AppState::HandsFree:
      // `key_held_` stays set if the key is still down, so repeated presses cannot start a new
      // recording before the release.
      tap_deadline_.reset();
      press_time_.reset();
      return Action::CancelRecording;
    case AppState::Processing:
      return Action::CancelProcessing;
    case AppState::Idle:
      return Action::None;
  }
  return Action::None;
}

KeyLoop::Action KeyLoop::on_tap_expired(AppState state) {
  press_time_.reset();
  // Must be cleared even when nothing is recording: a deadline left in the past would make each
  // following wait time out at once.
  tap_deadline_.reset();
  return is_recording(state) ? Action::StopAndProcess : Action::None;
}

platform::Received<KeyEvent> ChannelKeyEvents::next(std::optional<KeyLoop::TimePoint> deadline) {
  if (!deadline) {
    auto event = events_.recv();
    if (!event) return {platform::RecvStatus::Disconnected, std::nullopt};
    return {platform::RecvStatus::Value, event};
  }
  // A deadline already passed becomes a zero wait instead of a negative one.
  auto left = std::max(*deadline - clock_.now(), std::chrono::steady_clock::duration::zero());
  return events_.recv_for(left);
}

namespace {

void perform(KeyLoop::Action action, KeyLoopActions& actions) {
  switch (action) {
    case KeyLoop::Action::None: break;
    case KeyLoop::Action::StartRecording: actions.start_push_to_talk(); break;
    case KeyLoop::Action::StopAndProcess: actions.stop_and_process(); break;
    case KeyLoop::Action::LatchHandsFree: actions.latch_hands_free(); break;
    case KeyLoop::Action::CancelRecording: actions.cancel_recording_by_escape(); break;
    case KeyLoop::Action::Supersede: actions.supersede(); break;
    case KeyLoop::Action::CancelProcessing: actions.cancel_processing(); break;
  }
}

}  // namespace

void run_key_event_loop(KeyEventSource& events, KeyLoopActions& actions, const Clock& clock) {
  KeyLoop loop;
  for (;;) {
    auto received = events.next(loop.tap_deadline());
    if (received.status == platform::RecvStatus::Disconnected) return;
    if (received.status == platform::RecvStatus::Timeout) {
      // The recording may have ended by another road during the window, so the state is read again
      // here.
      auto action = loop.on_tap_expired(actions.current_state());
      if (action == KeyLoop::Action::StopAndProcess) {
        LOG_INFO("Tap window expired — processing short recording");
      }
      perform(action, actions);
      continue;
    }
    const auto now = clock.now();
    perform(loop.on_event(*received.value, now, actions.current_state()), actions);
  }
}

}  // namespace tavrine::app
