/*
 * Checks the key handling at two levels: KeyLoop alone, fed with explicit times and states, and
 * run_key_event_loop driving it through an event source, an actions object and a fake clock.
 * KeyLoop is told the app state with each call and answers with an action, so the harnesses here
 * have to apply that action and move the state themselves. The scripted source advances the clock
 * before it answers, which puts each arrival or timeout at an exact time without real waiting. The
 * last test reads from a real channel.
 */
#include "app/key_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_clock.h"

namespace tavrine::app {
namespace {

using namespace std::chrono_literals;
using Action = KeyLoop::Action;

// These are the words the expected lists are written in, and RecordingActions uses the same ones,
// so both kinds of test read alike. The switch has no default, which lets a compiler warn when a
// new action is left out here.
std::string name(Action action) {
  switch (action) {
    case Action::None: return "none";
    case Action::StartRecording: return "start";
    case Action::StopAndProcess: return "stop";
    case Action::LatchHandsFree: return "latch";
    case Action::CancelRecording: return "cancel";
    case Action::Supersede: return "supersede";
    case Action::CancelProcessing: return "cancel-processing";
  }
  return "?";
}

// The state each action leaves behind, as the dictation would.
AppState after(Action action, AppState state) {
  switch (action) {
    case Action::None: return state;
    case Action::StartRecording:
    // Supersede goes straight to push-to-talk, not through Idle, so the release that follows is
    // judged as the end of a recording.
    case Action::Supersede: return AppState::PushToTalk;
    case Action::StopAndProcess: return AppState::Processing;
    case Action::LatchHandsFree: return AppState::HandsFree;
    case Action::CancelRecording:
    case Action::CancelProcessing: return AppState::Idle;
  }
  return state;
}

// Times are absolute, not gaps: {100, "release"} followed by {500, "expire"} means that the window
// opened at 100 runs out 400 ms later. A word outside the list below is taken as wrong-alt, the
// last branch of the mapping in run_case, so a typing error in a script is not reported as such.
struct Step {
  int at_ms;          // since the first step
  const char* input;  // "press", "release", "esc", "wrong-alt", "expire", "idle" (the worker finished)
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> actions;  // every action other than none, in order
  AppState final_state;
};

// Drives the real class through a script, with the state moved the way the actions move it.
void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  // One loop serves the whole script, so the press time and an open tap window carry over from
  // step to step.
  KeyLoop loop;
  AppState state = AppState::Idle;
  const KeyLoop::TimePoint t0{std::chrono::seconds(1000)};
  std::vector<std::string> actions;
  for (const auto& step : c.steps) {
    const auto now = t0 + std::chrono::milliseconds(step.at_ms);
    const std::string input = step.input;
    Action action = Action::None;
    // The loop is not told that the worker finished. It has to pick the new state up from the
    // argument of the next event.
    if (input == "idle") {
      state = AppState::Idle;
      continue;
    }
    if (input == "expire") {
      // A failed assertion leaves run_case only; the test's remaining cases still run.
      ASSERT_TRUE(loop.tap_deadline().has_value()) << "no tap window open at " << step.at_ms;
      ASSERT_GE(now, *loop.tap_deadline());
      // The expiry call takes no time, so checking that the deadline has been reached is up to the
      // caller, hence the assertion above.
      action = loop.on_tap_expired(state);
    } else {
      // An event arriving after the deadline: the loop's wait would have timed out first.
      if (loop.tap_deadline() && now >= *loop.tap_deadline()) {
        // The deadline itself counts as late: with a window opened at 100, a press at 499 may go
        // in directly, but one at 500 needs an expire before it. The failure is recorded and the
        // step still runs.
        ADD_FAILURE() << "step at " << step.at_ms << " comes after the tap deadline; script an expire first";
      }
      KeyEvent event = input == "press"     ? KeyEvent::Pressed
                       : input == "release" ? KeyEvent::Released
                       : input == "esc"     ? KeyEvent::Escape
                                            : KeyEvent::WrongAlt;
      action = loop.on_event(event, now, state);
    }
    // A step that does nothing leaves no entry, so a repeated press that started a second
    // recording would show up as an extra "start".
    if (action != Action::None) actions.push_back(name(action));
    state = after(action, state);
  }
  EXPECT_EQ(actions, c.actions);
  EXPECT_EQ(variant_name(state), variant_name(c.final_state));
}

// A hold of 300 ms or more stops at the release. A shorter one opens a window of 400 ms, counted
// from the release and not from the press: a tap from 0 to 100 expires at 500, so a second press
// at 499 still latches.
TEST(KeyLoop, HoldTapAndDoubleTap) {
  // In the hands-free case the press at 5000 already stops the recording, and its release at 5100
  // then meets Processing and does nothing. In the deadline case the expire and the press share
  // the time 500; because the expire goes first, the press finds Processing and supersedes instead
  // of latching.
  const Case cases[] = {
      {"hold and release stops", {{0, "press"}, {1500, "release"}}, {"start", "stop"}, AppState::Processing},
      {"300 ms hold stops at once", {{0, "press"}, {300, "release"}}, {"start", "stop"}, AppState::Processing},
      {"299 ms hold opens the tap window", {{0, "press"}, {299, "release"}}, {"start"}, AppState::PushToTalk},
      {"single tap is processed when the window passes",
       {{0, "press"}, {100, "release"}, {500, "expire"}},
       {"start", "stop"},
       AppState::Processing},
      {"second press inside the window latches hands-free",
       {{0, "press"}, {100, "release"}, {499, "press"}, {600, "release"}},
       {"start", "latch"},
       AppState::HandsFree},
      {"hands-free stops at the next press",
       {{0, "press"}, {100, "release"}, {200, "press"}, {300, "release"}, {5000, "press"}, {5100, "release"}},
       {"start", "latch", "stop"},
       AppState::Processing},
      {"a press exactly at the deadline does not latch; the expiry processes",
       {{0, "press"}, {100, "release"}, {500, "expire"}, {500, "press"}},
       {"start", "stop", "supersede"},
       AppState::PushToTalk},
      {"repeated press does nothing",
       {{0, "press"}, {50, "press"}, {1000, "release"}},
       {"start", "stop"},
       AppState::Processing},
      {"release while processing or idle does nothing",
       {{0, "release"}, {10, "press"}, {1000, "release"}, {1100, "release"}},
       {"start", "stop"},
       AppState::Processing},
      {"wrong alt does nothing anywhere",
       {{0, "wrong-alt"}, {10, "press"}, {20, "wrong-alt"}, {1000, "release"}, {1010, "wrong-alt"}},
       {"start", "stop"},
       AppState::Processing},
      {"wrong alt keeps the tap window running",
       {{0, "press"}, {100, "release"}, {300, "wrong-alt"}, {450, "press"}},
       {"start", "latch"},
       AppState::HandsFree},
  };
  for (const auto& c : cases) run_case(c);
}

// What Escape or a press means depends on the state passed in. Escape cancels the recording in
// push-to-talk and hands-free, cancels the processing in Processing and does nothing in Idle.
TEST(KeyLoop, EscapeAndSupersede) {
  // A cancel also has to forget the tap. After the Escape at 200, the press at 250 still lies
  // within the window that would have run from 100 to 500, yet it must start a new recording and
  // not latch. In the holding case, the release at 900 finds Idle and adds no action.
  const Case cases[] = {
      {"escape while idle does nothing", {{0, "esc"}}, {}, AppState::Idle},
      {"escape while holding cancels", {{0, "press"}, {500, "esc"}, {900, "release"}}, {"start", "cancel"},
       AppState::Idle},
      {"escape in the tap window cancels and closes the window",
       {{0, "press"}, {100, "release"}, {200, "esc"}, {250, "press"}},
       {"start", "cancel", "start"},
       AppState::PushToTalk},
      {"escape while hands-free cancels",
       {{0, "press"}, {100, "release"}, {200, "press"}, {250, "release"}, {3000, "esc"}},
       {"start", "latch", "cancel"},
       AppState::Idle},
      {"escape while processing cancels it",
       {{0, "press"}, {1000, "release"}, {1500, "esc"}},
       {"start", "stop", "cancel-processing"},
       AppState::Idle},
      {"press while processing supersedes and holds to talk",
       {{0, "press"}, {1000, "release"}, {1200, "press"}, {2500, "release"}},
       {"start", "stop", "supersede", "stop"},
       AppState::Processing},
      {"a quick tap after a supersede opens the window again",
       {{0, "press"}, {1000, "release"}, {1200, "press"}, {1300, "release"}, {1500, "press"}},
       {"start", "stop", "supersede", "latch"},
       AppState::HandsFree},
      {"after the worker went idle a press starts afresh",
       {{0, "press"}, {1000, "release"}, {2000, "idle"}, {3000, "press"}, {3100, "release"}, {3600, "expire"}},
       {"start", "stop", "start", "stop"},
       AppState::Processing},
  };
  // After a supersede the hold is measured from the new press: 1200 to 1300 is a tap of 100 ms,
  // which opens a window until 1700, so the press at 1500 latches.
  for (const auto& c : cases) run_case(c);
}

// The hold is counted in whole milliseconds, the rest dropped.
TEST(KeyLoop, HoldTimeIsTruncatedToWholeMilliseconds) {
  KeyLoop loop;
  const KeyLoop::TimePoint t0{std::chrono::seconds(5)};
  ASSERT_EQ(loop.on_event(KeyEvent::Pressed, t0, AppState::Idle), Action::StartRecording);
  // 299999 us is 299 whole milliseconds, below the limit of 300, so this still counts as a tap.
  // Rounding to the nearest millisecond would stop the recording here.
  EXPECT_EQ(loop.on_event(KeyEvent::Released, t0 + 299999us, AppState::PushToTalk), Action::None);
  // Only the comparison with the limit drops the fraction; the deadline is built from the exact
  // release time.
  EXPECT_EQ(loop.tap_deadline(), t0 + 299999us + 400ms);
  // A second loop is needed because the first still has its tap window open.
  KeyLoop other;
  ASSERT_EQ(other.on_event(KeyEvent::Pressed, t0, AppState::Idle), Action::StartRecording);
  EXPECT_EQ(other.on_event(KeyEvent::Released, t0 + 300ms, AppState::PushToTalk), Action::StopAndProcess);
}

// The state changed under the loop (the watchdog or a page stopped the recording): the
// expiry and a release find nothing to stop.
TEST(KeyLoop, ExpiryFindsTheRecordingAlreadyStopped) {
  KeyLoop loop;
  const KeyLoop::TimePoint t0{std::chrono::seconds(5)};
  EXPECT_EQ(loop.on_event(KeyEvent::Pressed, t0, AppState::Idle), Action::StartRecording);
  EXPECT_EQ(loop.on_event(KeyEvent::Released, t0 + 50ms, AppState::PushToTalk), Action::None);
  // Checked first, because without an open window the None expected below would prove nothing.
  ASSERT_EQ(loop.tap_deadline(), t0 + 450ms);
  EXPECT_EQ(loop.on_tap_expired(AppState::Processing), Action::None);
  // The window has to close even when there was nothing to stop. A deadline left in place would
  // already have passed at the next wait, which would then time out at once.
  EXPECT_EQ(loop.tap_deadline(), std::nullopt);
  // A release in push-to-talk without a known press (another road started it) stops.
  EXPECT_EQ(loop.on_event(KeyEvent::Released, t0 + 1s, AppState::PushToTalk), Action::StopAndProcess);
}

// --- the thread around it ---

// Hands out scripted arrivals against a fake clock, as the channel would.
class ScriptedEvents : public KeyEventSource {
 public:
  struct Arrival {
    std::chrono::milliseconds at;
    KeyEvent event;
  };
  ScriptedEvents(test::FakeClock& clock, std::deque<Arrival> arrivals) : clock_(clock), arrivals_(std::move(arrivals)) {}

  platform::Received<KeyEvent> next(std::optional<KeyLoop::TimePoint> deadline) override {
    // Noted before any return, so waits has one entry for each call, including the one that
    // reports the closed channel.
    waits.push_back(deadline.has_value());
    // With no arrivals left, a wait with a deadline still times out, and only an open-ended one
    // reports the channel closed. This lets a window opened by the last scripted event run out
    // before the loop ends.
    if (arrivals_.empty()) {
      if (deadline) {
        advance_to(*deadline);
        return {platform::RecvStatus::Timeout, std::nullopt};
      }
      return {platform::RecvStatus::Disconnected, std::nullopt};
    }
    const auto when = start_ + arrivals_.front().at;
    // A tie goes to the timeout: an arrival exactly at the deadline stays queued for a later call,
    // which matches the rule that such a press does not latch.
    if (deadline && *deadline <= when) {
      advance_to(*deadline);
      return {platform::RecvStatus::Timeout, std::nullopt};
    }
    advance_to(when);
    auto event = arrivals_.front().event;
    arrivals_.pop_front();
    return {platform::RecvStatus::Value, event};
  }

  std::vector<bool> waits;  // whether each wait had a deadline

 private:
  // Moves the clock forward only; a time already past leaves it unchanged.
  void advance_to(KeyLoop::TimePoint t) {
    if (t > clock_.now()) clock_.advance(t - clock_.now());
  }
  test::FakeClock& clock_;
  // Taken when the source is built, so arrival times count from that moment. The initializer reads
  // clock_, which therefore has to stay declared before it.
  KeyLoop::TimePoint start_ = clock_.now();
  std::deque<Arrival> arrivals_;
};

// Each call is recorded and moves the state at once, so a later current_state() answers with the
// result of the last action, as after() does for the scripts. The state is public so that a test
// can also change it from outside.
class RecordingActions : public KeyLoopActions {
 public:
  AppState current_state() override { return state; }
  void start_push_to_talk() override { did("start", AppState::PushToTalk); }
  void stop_and_process() override { did("stop", AppState::Processing); }
  void latch_hands_free() override { did("latch", AppState::HandsFree); }
  void cancel_recording_by_escape() override { did("cancel", AppState::Idle); }
  void supersede() override { did("supersede", AppState::PushToTalk); }
  void cancel_processing() override { did("cancel-processing", AppState::Idle); }

  AppState state = AppState::Idle;
  std::vector<std::string> calls;

 private:
  void did(const char* what, AppState next) {
    calls.emplace_back(what);
    state = next;
  }
};

TEST(KeyEventLoop, WaitsWithADeadlineOnlyDuringTheTapWindowAndEndsWithTheChannel) {
  test::FakeClock clock;
  ScriptedEvents events(clock, {{0ms, KeyEvent::Pressed}, {120ms, KeyEvent::Released}});
  RecordingActions actions;
  log::ScopedCapture cap;
  run_key_event_loop(events, actions, clock);
  // press, release, the window runs out (stop), then the channel is closed.
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"start", "stop"}));
  // The waits are for the press, the release, the window that runs from 120 to 520 ms, and the
  // closed channel. The last has no deadline again because the expiry closed the window.
  EXPECT_EQ(events.waits, (std::vector<bool>{false, false, true, false}));
  EXPECT_TRUE(cap.contains(log::Level::Info, "Tap window expired — processing short recording"));
}

TEST(KeyEventLoop, ADoubleTapOverTheRealWaitLatches) {
  test::FakeClock clock;
  // The window opened at 100 lasts until 500, so the press at 300 latches. Its release at 350 does
  // nothing, and the press at 4000 stops.
  ScriptedEvents events(clock, {{0ms, KeyEvent::Pressed},
                                {100ms, KeyEvent::Released},
                                {300ms, KeyEvent::Pressed},
                                {350ms, KeyEvent::Released},
                                {4000ms, KeyEvent::Pressed}});
  RecordingActions actions;
  log::ScopedCapture cap;
  run_key_event_loop(events, actions, clock);
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"start", "latch", "stop"}));
  // The latch has to close the window. Otherwise the source would report a timeout at 500 ms, long
  // before the arrival at 4000.
  EXPECT_FALSE(cap.contains("Tap window expired"));
}

// Flips the state to processing when the loop starts waiting out a tap window, as a stop
// from elsewhere (the watchdog, a page) would.
class StoppedElsewhere : public KeyEventSource {
 public:
  StoppedElsewhere(ScriptedEvents& inner, RecordingActions& actions) : inner_(inner), actions_(actions) {}
  platform::Received<KeyEvent> next(std::optional<KeyLoop::TimePoint> deadline) override {
    // The state changes before the inner source waits, so the loop has already entered the window
    // and meets the new state only when the timeout comes back.
    if (deadline) actions_.state = AppState::Processing;
    return inner_.next(deadline);
  }

 private:
  ScriptedEvents& inner_;
  RecordingActions& actions_;
};

TEST(KeyEventLoop, ExpiryWhenTheRecordingIsGoneDoesNothing) {
  test::FakeClock clock;
  ScriptedEvents events(clock, {{0ms, KeyEvent::Pressed}, {100ms, KeyEvent::Released}});
  RecordingActions actions;
  StoppedElsewhere source(events, actions);
  log::ScopedCapture cap;
  run_key_event_loop(source, actions, clock);
  // The expiry at 500 ms finds Processing, so the list holds no second entry and nothing is
  // logged.
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"start"}));
  EXPECT_FALSE(cap.contains("Tap window expired"));
}

TEST(ChannelKeyEvents, TellsValueTimeoutAndClosedApart) {
  auto [tx, rx] = platform::make_channel<KeyEvent>();
  test::FakeClock clock;
  ChannelKeyEvents events(rx, clock);
  // Sent before the read, so the open-ended wait finds a value and the test needs no second
  // thread.
  tx.send(KeyEvent::Escape);
  auto got = events.next(std::nullopt);
  EXPECT_EQ(got.status, platform::RecvStatus::Value);
  EXPECT_EQ(got.value, KeyEvent::Escape);
  // A deadline already passed does not wait.
  EXPECT_EQ(events.next(clock.now() - 1s).status, platform::RecvStatus::Timeout);
  // Dropping the sender closes the channel. Closed has to win over an open deadline too: the wait
  // with an hour left reports Disconnected, not Timeout.
  tx.reset();
  EXPECT_EQ(events.next(std::nullopt).status, platform::RecvStatus::Disconnected);
  EXPECT_EQ(events.next(clock.now() + 1h).status, platform::RecvStatus::Disconnected);
}

}  // namespace
}  // namespace tavrine::app
