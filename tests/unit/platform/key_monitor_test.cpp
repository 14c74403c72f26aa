/*
 * Drives the global hotkey monitor through a fake keyboard, from key events to the messages that
 * come out of its channels. A monitor started on a `MonitorHub` tracks the held keys and sends
 * Pressed and Released when its combination becomes complete or breaks, and Escape on each
 * key-down of that key. The hub is the shared state: a running capture diverts all key events to
 * itself, and a hot reload swaps the combination of the newest monitor. Other tests cover failed
 * starts, threads that do not run and listeners that are disabled or end.
 */
#include "platform/key_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"
#include "platform/fake/fake_keyboard.h"

namespace tavrine::platform::key_monitor {
namespace {

using log::Level;
using E = KeyEvent;

// These are the codes behind the names the tests use, so `start("fn")` reacts to 63. The letter a
// is code 0, which therefore cannot stand for "no key".
constexpr KeyCode kFn = 63, kLeftShift = 56, kRightShift = 60, kCaps = 57, kSpace = 49, kA = 0,
                  kB = 11, kEsc = 53, kRightOption = 61, kLeftCommand = 55;

// Takes what is in the channel now and never waits, so the tests rely on the fake keyboard having
// delivered an event by the time `down()` or `up()` returns. Draining also empties the channel:
// the next check sees only what came later.
template <class T>
std::vector<T> drain(Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

class KeyMonitorTest : public testing::Test {
 protected:
  // Swaps the real key listener for the fake one and leaves the other options at their defaults.
  MonitorOptions options() {
    MonitorOptions o;
    o.tap_factory = keyboard.factory();
    return o;
  }
  Receiver<KeyEvent> start(std::string_view key) {
    auto rx = start_key_monitor(hub, key, options());
    // ASSERT macros need a void function, so a failed start is reported here with EXPECT and its
    // error text.
    EXPECT_TRUE(rx.ok()) << (rx.ok() ? "" : rx.error());
    return std::move(*rx);
  }

  // One hub per test, shared by the monitors and captures started in it, so nothing carries over
  // from test to test.
  MonitorHub hub;
  FakeKeyboard keyboard;
};

TEST(ActivationCombo, ReportsEdgesOnly) {
  // The first set is the combination, the second the keys held now. Extra keys do no harm: {1, 2,
  // 3} still contains {1, 2}, so no event comes until 1 is missing in {2}, and the empty set after
  // that is no second release.
  ActivationCombo<int> c{{1, 2}, {}, false};
  const struct {
    std::vector<int> pressed;
    std::optional<KeyEvent> expected;
  } steps[] = {
      {{1}, std::nullopt},       {{1, 2}, E::Pressed},       {{1, 2, 3}, std::nullopt},
      {{1, 2}, std::nullopt},    {{2}, E::Released},         {{}, std::nullopt},
  };
  for (const auto& s : steps) {
    c.pressed = {s.pressed.begin(), s.pressed.end()};
    EXPECT_EQ(c.recompute(), s.expected);
  }
  ActivationCombo<int> empty{{}, {1}, false};
  EXPECT_EQ(empty.recompute(), std::nullopt);  // an empty combination is never held
}

TEST_F(KeyMonitorTest, ModifierCombinationWithOtherModifiersAround) {
  auto rx = start("fn");
  // One other modifier is down before the combination and another comes and goes during it;
  // neither may cause or end a press.
  keyboard.down(kLeftShift);
  keyboard.down(kFn);
  EXPECT_EQ(drain(rx), std::vector<E>{E::Pressed});
  keyboard.down(kRightShift);
  keyboard.up(kRightShift);
  EXPECT_TRUE(drain(rx).empty());
  keyboard.up(kFn);
  EXPECT_EQ(drain(rx), std::vector<E>{E::Released});
}

TEST_F(KeyMonitorTest, SidesOfOneModifierAreSeparateKeys) {
  // A modifier state that only said "shift is down" would fail here twice: the left key would
  // trigger the press, and its release would go unnoticed or end it.
  auto rx = start("right-shift");
  keyboard.down(kLeftShift);
  EXPECT_TRUE(drain(rx).empty());
  keyboard.down(kRightShift);
  EXPECT_EQ(drain(rx), std::vector<E>{E::Pressed});
  keyboard.up(kLeftShift);
  EXPECT_TRUE(drain(rx).empty());
  keyboard.up(kRightShift);
  EXPECT_EQ(drain(rx), std::vector<E>{E::Released});
}

TEST_F(KeyMonitorTest, AutoRepeatAndEscape) {
  // Since Escape never counts as held, this combination can never be complete, and no Pressed is
  // expected anywhere below.
  auto rx = start("a+escape");
  keyboard.down(kA);
  keyboard.down(kA);
  keyboard.down(kA);
  EXPECT_TRUE(drain(rx).empty());  // a alone is not the combination
  // Each Escape key-down reports Escape, repeats included; Escape never counts as held.
  keyboard.down(kEsc);
  keyboard.down(kEsc);
  EXPECT_EQ(drain(rx), (std::vector<E>{E::Escape, E::Escape}));
  keyboard.up(kEsc);
  keyboard.up(kA);
  EXPECT_TRUE(drain(rx).empty());

  // A second monitor on the same keyboard, this time for a key that does complete its combination:
  // the repeated key-down adds no second Pressed.
  auto letter = start("b");
  keyboard.down(kB);
  keyboard.down(kB);
  keyboard.up(kB);
  EXPECT_EQ(drain(letter), (std::vector<E>{E::Pressed, E::Released}));
}

// Each key-down flips the lock, so the first one switches it on and gives Pressed, the second
// switches it off and gives Released. The key-up in between changes nothing, and the user need not
// hold the key.
TEST_F(KeyMonitorTest, CapsLockFollowsTheLockNotTheKey) {
  auto rx = start("capslock");
  keyboard.down(kCaps);
  EXPECT_EQ(drain(rx), std::vector<E>{E::Pressed});
  keyboard.up(kCaps);
  EXPECT_TRUE(drain(rx).empty());
  keyboard.down(kCaps);
  EXPECT_EQ(drain(rx), std::vector<E>{E::Released});
}

TEST_F(KeyMonitorTest, CaptureNamesTheHeldKeysAndStartsAfreshOnceAllAreUp) {
  auto rx = start("fn");
  log::ScopedCapture cap;
  auto capture = start_key_capture(hub);
  ASSERT_TRUE(capture.ok());
  EXPECT_TRUE(is_capture_active(hub));
  EXPECT_TRUE(cap.contains(Level::Info, "Key capture started (new session)"));

  keyboard.down(kFn);
  keyboard.down(kSpace);
  keyboard.down(kSpace);  // a repeat adds nothing
  keyboard.up(kSpace);
  keyboard.up(kFn);
  keyboard.down(kA);
  keyboard.down(kEsc);  // Escape is a key like any other here
  keyboard.up(kEsc);
  keyboard.up(kA);
  // Only a new key sends a message, with all names collected so far; releases send none. The list
  // is dropped when the last key goes up, which is why the fourth key-down gives `a` and not
  // `fn+space+a`.
  EXPECT_EQ(drain(*capture), (std::vector<std::string>{"fn", "fn+space", "a", "a+escape"}));
  EXPECT_TRUE(drain(rx).empty());  // no activation event while capturing, not even Escape

  stop_key_capture(hub);
  EXPECT_FALSE(is_capture_active(hub));
  // A blocking receive returns here only because stopping dropped the sender.
  EXPECT_EQ(capture->recv(), std::nullopt);  // the sender is gone
  EXPECT_TRUE(cap.contains(Level::Info, "Key capture stopped"));
}

TEST_F(KeyMonitorTest, SecondCaptureStartKeepsTheRunningSession) {
  auto rx = start("fn");
  auto first = start_key_capture(hub);
  keyboard.down(kLeftCommand);
  EXPECT_EQ(drain(*first), std::vector<std::string>{"left-command"});

  // Begins after the first start, so a "started" record in it could come only from the second
  // call.
  log::ScopedCapture cap;
  auto second = start_key_capture(hub);
  EXPECT_FALSE(cap.contains("Key capture started"));
  EXPECT_EQ(first->recv(), std::nullopt);  // replaced, so closed
  keyboard.down(kSpace);
  // The new receiver gets the key pressed under the old one as well: the session and its list go
  // on, only the channel changes.
  EXPECT_EQ(drain(*second), std::vector<std::string>{"left-command+space"});

  // After a stop, the next capture starts with empty lists even though keys are still held.
  stop_key_capture(hub);
  auto third = start_key_capture(hub);
  keyboard.down(kA);
  EXPECT_EQ(drain(*third), std::vector<std::string>{"a"});
  stop_key_capture(hub);
}

TEST_F(KeyMonitorTest, KeysChangedDuringCaptureAreMissingAfterwards) {
  auto rx = start("fn");
  auto capture = start_key_capture(hub);
  // During the capture this key-down goes to the capture alone and is not added to the monitor's
  // held keys.
  keyboard.down(kFn);
  stop_key_capture(hub);
  EXPECT_TRUE(drain(rx).empty());
  keyboard.up(kFn);  // the monitor never saw it go down
  EXPECT_TRUE(drain(rx).empty());
  // A fresh key-down is needed to bring the monitor back in step with the keyboard.
  keyboard.down(kFn);
  EXPECT_EQ(drain(rx), std::vector<E>{E::Pressed});
}

TEST_F(KeyMonitorTest, EveryRunningMonitorTakesPartInTheOneCapture) {
  auto first = start("fn");
  auto second = start("a");
  EXPECT_EQ(keyboard.listeners(), 2u);
  auto capture = start_key_capture(hub);
  keyboard.down(kSpace);
  // Both monitors hear the same key-down and each reports it to the single capture, hence the same
  // text twice.
  EXPECT_EQ(drain(*capture), (std::vector<std::string>{"space", "space"}));
  stop_key_capture(hub);
  keyboard.down(kA);
  EXPECT_TRUE(drain(first).empty());
  EXPECT_EQ(drain(second), std::vector<E>{E::Pressed});
}

TEST_F(KeyMonitorTest, HotReloadSwapsTheCombinationOfTheNewestMonitor) {
  // With no monitor started, the hub has no combination to swap, and a valid key name does not
  // help.
  EXPECT_EQ(update_activation_key(hub, "fn").error(), "Key monitor not started yet");
  auto rx = start("fn");
  // Not part of `fn`, so it sends nothing, but the monitor remembers it as held. That memory is
  // what the reload compares the new combination with.
  keyboard.down(kRightOption);
  log::ScopedCapture cap;
  // Already held at the moment of the change: reported at once.
  ASSERT_TRUE(update_activation_key(hub, "right-option").ok());
  EXPECT_EQ(drain(rx), std::vector<E>{E::Pressed});
  EXPECT_TRUE(cap.contains(Level::Info, "Activation key updated to 'right-option' (hot-reload)"));
  // The held old combination no longer matches: released at once.
  ASSERT_TRUE(update_activation_key(hub, "fn").ok());
  EXPECT_EQ(drain(rx), std::vector<E>{E::Released});
  keyboard.down(kFn);
  EXPECT_EQ(drain(rx), std::vector<E>{E::Pressed});

  auto bad = update_activation_key(hub, "left-alt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid activation key 'left-alt'");
}

TEST_F(KeyMonitorTest, StartFailures) {
  struct Case {
    const char* name;
    const char* key;
    std::function<void(FakeKeyboard&)> arrange;
    const char* error;
    // Also the expected result of the reload at the end of the loop. A bad key name is refused
    // before anything is logged or stored; the other two failures come after the combination has
    // reached the hub.
    bool logged;
  };
  const Case cases[] = {
      {"no valid key", "left-alt+FN", [](FakeKeyboard&) {},
       "Invalid activation key 'left-alt+FN': no valid keys found", false},
      {"not trusted", "fn", [](FakeKeyboard& k) { k.set_trusted(false); },
       "Accessibility permission not granted", true},
      {"listener refused", "fn", [](FakeKeyboard& k) { k.fail_open("XISelectEvents failed"); },
       "XISelectEvents failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh hub for each case: a combination left by an earlier failed start would make the
    // reload check meaningless.
    MonitorHub local;
    FakeKeyboard kb;
    c.arrange(kb);
    MonitorOptions o;
    o.tap_factory = kb.factory();
    log::ScopedCapture cap;
    auto rx = start_key_monitor(local, c.key, o);
    ASSERT_FALSE(rx.ok());
    EXPECT_EQ(rx.error(), c.error);
    EXPECT_EQ(cap.contains(Level::Error, std::string("Key monitor failed: ") + c.error), c.logged);
    // A failed start still leaves its combination for the hot reload, harmlessly.
    EXPECT_EQ(update_activation_key(local, "fn").ok(), c.logged);
  }
}

TEST_F(KeyMonitorTest, StartTimesOutWhenTheListenerNeverAnswers) {
  keyboard.hang_on_open(true);
  auto o = options();
  // The listener never answers, so the test lasts as long as this limit.
  o.startup_timeout = std::chrono::milliseconds(1);
  auto rx = start_key_monitor(hub, "fn", o);
  ASSERT_FALSE(rx.ok());
  EXPECT_EQ(rx.error(), "Key monitor startup timed out");
}

class FailingSpawner : public Spawner {
 public:
  Result<Thread> spawn(ThreadOptions, std::function<void()>) override {
    return Err("Resource temporarily unavailable");
  }
};

// Runs nothing: the body is dropped, so the start-up channel closes unanswered.
class DroppingSpawner : public Spawner {
 public:
  Result<Thread> spawn(ThreadOptions options, std::function<void()>) override {
    // Kept so that the test can check the name the thread is given.
    names.push_back(options.name);
    return Thread();
  }
  std::vector<std::string> names;
};

TEST_F(KeyMonitorTest, ThreadProblems) {
  FailingSpawner failing;
  auto o = options();
  o.spawner = &failing;
  auto rx = start_key_monitor(hub, "fn", o);
  ASSERT_FALSE(rx.ok());
  EXPECT_EQ(rx.error(), "Failed to spawn key-monitor: Resource temporarily unavailable");

  DroppingSpawner dropping;
  o.spawner = &dropping;
  rx = start_key_monitor(hub, "fn", o);
  ASSERT_FALSE(rx.ok());
  // A start-up channel that closes without an answer gives the same text as a real timeout, so
  // callers cannot tell the two apart.
  EXPECT_EQ(rx.error(), "Key monitor startup timed out");
  EXPECT_EQ(dropping.names, std::vector<std::string>{"key-monitor"});
}

TEST_F(KeyMonitorTest, ChannelClosesWhenTheListenerEndsUnlessTheHotReloadKeepsIt) {
  auto older = start("fn");
  auto newer = start("fn");
  keyboard.disconnect();
  // The older monitor's only sender was its listener's; the newer one is kept for reload.
  EXPECT_EQ(older.recv(), std::nullopt);
  // Asks for the state instead of calling `recv()`, which would block for as long as the kept
  // sender lives.
  EXPECT_FALSE(newer.disconnected());
}

TEST_F(KeyMonitorTest, DisabledListenerIsReenabledWithoutLosingKeys) {
  auto rx = start("fn");
  keyboard.down(kFn);
  log::ScopedCapture cap;
  keyboard.send_disabled(TapEventType::DisabledByTimeout);
  EXPECT_EQ(keyboard.reenabled(), 1);
  EXPECT_TRUE(cap.contains(Level::Warn, "(TapDisabledByTimeout); re-enabling"));
  // The key went down before the interruption and up after it. Released can come only if
  // re-enabling kept the set of held keys.
  keyboard.up(kFn);
  EXPECT_EQ(drain(rx), (std::vector<E>{E::Pressed, E::Released}));
}

TEST_F(KeyMonitorTest, StartLogsAndNamesTheKey) {
  // Must exist before the start, because both messages are logged while the monitor starts.
  log::ScopedCapture cap;
  auto rx = start("fn+space");
  EXPECT_TRUE(cap.contains(Level::Info, "Accessibility permission granted"));
  EXPECT_TRUE(cap.contains(Level::Info, "Key monitor started for 'fn+space' (fake keyboard active, capture integrated)"));
}

}  // namespace
}  // namespace tavrine::platform::key_monitor
