/*
 * Tests muting of the system audio on two levels, against a fake backend that records each call
 * made to it. `AudioController` reads the current mute state once, saves it, mutes, and on restore
 * writes the saved value back, so sound the user had muted stays muted. `AudioControlQueue` runs
 * the same operations on a worker obtained from a `Spawner`, in the order they were posted. The
 * two spawners here decide when that worker runs, or refuse to start it, which makes the order
 * testable without real threads.
 */
#include "platform/audio_control.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/fake_audio_backend.h"

namespace tavrine::platform::audio_control {
namespace {

using log::Level;

// An operation that has nothing to do must leave no trace in `calls`. For a second mute this
// matters doubly: reading the state again would save `true`, our own mute, and the later restore
// would leave the system silent.
TEST(AudioController, PutsBackWhatItFound) {
  struct Case {
    const char* name;
    bool muted_before;
    bool unreadable;
    std::vector<std::string> ops;  // "mute", "restore", "force"
    bool muted_after;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"mute then restore", false, false, {"mute", "restore"}, false, {"get", "set:true", "set:false"}},
      {"muted before stays muted", true, false, {"mute", "restore"}, true, {"get", "set:true", "set:true"}},
      {"second mute only logs", false, false, {"mute", "mute", "restore"}, false,
       {"get", "set:true", "set:false"}},
      {"restore without mute does nothing", false, false, {"restore"}, false, {}},
      {"unreadable counts as not muted", true, true, {"mute", "restore"}, false,
       {"get", "set:true", "set:false"}},
      {"force unmutes what the user muted", true, false, {"force"}, false, {"set:false"}},
      {"force forgets the saved state", true, false, {"mute", "force", "restore"}, false,
       {"get", "set:true", "set:false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioController controller;
    FakeAudioBackend backend(c.muted_before);
    // With a muted but unreadable backend, the saved value is false, so restore ends with
    // `set:false` and the sound comes on.
    backend.set_unreadable(c.unreadable);
    for (const auto& op : c.ops) {
      if (op == "mute") controller.mute(backend);
      if (op == "restore") controller.restore(backend);
      if (op == "force") controller.force_restore(backend);
    }
    EXPECT_EQ(backend.muted(), c.muted_after);
    EXPECT_EQ(backend.calls(), c.calls);
    // Each sequence ends in a restore or a force, and both must leave the saved state empty, or a
    // later restore would replay an old value.
    EXPECT_EQ(controller.saved(), std::nullopt);
  }
}

TEST(AudioController, LogsItsSteps) {
  AudioController controller;
  FakeAudioBackend backend(true);
  log::ScopedCapture cap;
  controller.restore(backend);
  controller.mute(backend);
  controller.mute(backend);
  // The second mute must not have replaced the value saved by the first one.
  EXPECT_EQ(controller.saved(), true);
  controller.restore(backend);
  controller.force_restore(backend);
  EXPECT_TRUE(cap.contains(Level::Debug, "No saved audio state to restore"));
  EXPECT_TRUE(cap.contains(Level::Info, "Muting system audio (was_muted=true)"));
  EXPECT_TRUE(cap.contains(Level::Debug, "System audio already muted by us, skipping"));
  EXPECT_TRUE(cap.contains(Level::Info, "Restoring system audio (was_muted=true)"));
  EXPECT_TRUE(cap.contains(Level::Info, "Force-restoring system audio (unmute)"));
}

// Keeps the bodies it was asked to start, to run them when the test says so.
class ManualSpawner : public Spawner {
 public:
  Result<Thread> spawn(ThreadOptions, std::function<void()> body) override {
    bodies.push_back(std::move(body));
    // Reports success although nothing runs yet, so the queue believes that a worker is on its
    // way.
    return Thread();
  }
  void run_all() {
    while (!bodies.empty()) {
      // The body leaves the vector before it runs. A body that spawns again would otherwise change
      // the vector under the running function; this way the loop simply picks the new one up.
      auto body = std::move(bodies.front());
      bodies.erase(bodies.begin());
      body();
    }
  }
  std::vector<std::function<void()>> bodies;
};

TEST(AudioControlQueue, RestoreNeverOvertakesTheMuteItUndoes) {
  AudioController controller;
  auto backend = std::make_shared<FakeAudioBackend>(false);
  ManualSpawner spawner;
  // Declared last, so it is destroyed before the controller and the spawner it was given.
  AudioControlQueue queue(controller, backend, spawner);
  queue.mute();
  queue.restore();
  queue.mute();
  EXPECT_EQ(spawner.bodies.size(), 1u);  // one worker for work posted while it is pending
  EXPECT_TRUE(backend->calls().empty());
  spawner.run_all();
  // Mute, restore, mute in posting order: the second `get` shows that the restore had cleared the
  // saved state.
  EXPECT_EQ(backend->calls(), (std::vector<std::string>{"get", "set:true", "set:false", "get", "set:true"}));
  EXPECT_TRUE(backend->muted());
  queue.force_restore();
  EXPECT_EQ(spawner.bodies.size(), 1u);  // the worker ended with the queue; a new one starts
  spawner.run_all();
  EXPECT_FALSE(backend->muted());
}

class RefusingSpawner : public Spawner {
 public:
  // Drops the body unrun, so the queue has to do the work by other means.
  Result<Thread> spawn(ThreadOptions, std::function<void()>) override { return Err("no threads"); }
};

TEST(AudioControlQueue, WithoutAThreadTheWorkStillHappens) {
  AudioController controller;
  auto backend = std::make_shared<FakeAudioBackend>(false);
  RefusingSpawner spawner;
  AudioControlQueue queue(controller, backend, spawner);
  queue.mute();
  queue.restore();
  // No `run_all()` is needed here: the calls are already recorded when `restore()` returns.
  EXPECT_EQ(backend->calls(), (std::vector<std::string>{"get", "set:true", "set:false"}));
}

}  // namespace
}  // namespace tavrine::platform::audio_control
