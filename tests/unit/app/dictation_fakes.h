/*
 * Lets a test run the dictation machine without real audio, network, waiting or threads. The fakes
 * log what they were asked, and their hooks run in the middle of a call, so a test can change
 * shared state at the very point where another thread would. The transcriber and the sleeper
 * advance one shared FakeClock instead of waiting, which makes measured latencies exact.
 */
#pragma once
// Fakes around the dictation for its unit tests: a scripted recorder and transcriber, a
// user interface that records what it was asked, a sleeper on the fake clock and a spawner
// that keeps thread bodies until the test runs them.
#include <fmt/format.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation.h"
#include "app/dictation_ui.h"
#include "app/recorder.h"
#include "app/sleeper.h"
#include "app/transcription.h"
#include "base/thread.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tavrine::app::fakes {

class FakeRecorder : public Recorder {
 public:
  Status start(std::optional<std::string> device) override {
    calls.push_back("start " + device.value_or("<default>"));
    if (start_error) return Err(*start_error);
    return {};
  }
  RecordingResult stop() override {
    calls.push_back("stop");
    // Runs after the call is logged and before the take is handed over, so a test can hold the
    // stop open here or let time pass.
    if (on_stop) on_stop();
    if (!next) return {};
    // Moving from an optional leaves it engaged, so the reset is what makes a second stop return
    // an empty result.
    RecordingResult result = std::move(*next);
    next.reset();
    return result;
  }
  Levels get_levels() const override { return levels; }
  std::uint64_t samples_16k() const override { return samples; }
  bool encoder_failed() const override {
    // The hook comes before the flag is read, so it can still change this answer.
    if (on_encoder_check) on_encoder_check();
    return failed;
  }

  std::optional<std::string> start_error;
  std::optional<RecordingResult> next;  // what the next stop hands back
  std::function<void()> on_stop;
  std::function<void()> on_encoder_check;
  Levels levels{};
  std::uint64_t samples = 0;
  bool failed = false;
  std::vector<std::string> calls;
};

class FakeTranscriber : public Transcriber {
 public:
  Result<Transcript> transcribe_precompressed(std::string audio, double duration_secs) override {
    requests.push_back({audio, duration_secs});
    // The request is logged first, then time passes, then the hook runs, and only then is the
    // answer made. A hook can thus outdate a job while its request is in flight.
    if (clock) clock->advance(took);
    if (during) during();
    return answer();
  }

  struct Request {
    std::string audio;
    double duration_secs;
  };
  std::function<Result<Transcript>()> answer = [] { return Result<Transcript>(Transcript{"hello", {}}); };
  std::function<void()> during;
  // When null, a request takes no time.
  test::FakeClock* clock = nullptr;
  std::chrono::milliseconds took{40};
  std::vector<Request> requests;
};

class RecordingUi : public DictationUi {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    record(fmt::format("emit {} {}", event, payload.dump()));
  }
  void resize_pill(AppState state) override { record(fmt::format("resize {}", variant_name(state))); }
  void surface_login() override { record("surface-login"); }
  void recheck_session_after_block() override { record("recheck"); }

  std::vector<std::string> calls() const {
    // Tests may drive the machine from two threads, so the list is copied under the lock.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Everything but the waveform.
  std::vector<std::string> calls_without_waveform() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (!c.starts_with("emit waveform-data")) out.push_back(c);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void record(std::string text) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(text));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(test::FakeClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::steady_clock::duration duration) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    // Time has already moved on when the hook runs, as it would have after a real pause.
    clock_.advance(duration);
    if (during) during();
  }
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> during;

 private:
  test::FakeClock& clock_;
};

// Keeps every body; the test runs them when and in what order it likes.
class ManualSpawner : public Spawner {
 public:
  Result<Thread> spawn(ThreadOptions, std::function<void()> body) override {
    // The refused body is destroyed unrun, together with all that it captured.
    if (refuse) return Err("Resource temporarily unavailable");
    bodies.push_back(std::move(body));
    return Thread();
  }
  void run_next() {
    // The body leaves the queue before it runs, so it may itself spawn more. The queue must not be
    // empty here.
    auto body = std::move(bodies.front());
    bodies.pop_front();
    body();
  }
  void run_all() {
    while (!bodies.empty()) run_next();
  }
  std::deque<std::function<void()>> bodies;
  bool refuse = false;
};

// A recording file in `dir` holding `bytes`.
inline RecordingResult recording_in(const test::TempDir& dir, std::string bytes, double duration_secs,
                                    bool has_speech, const char* name = "tavrine_rec_1_2.ogg") {
  // The default name is fixed, so a second recording in the same folder replaces the first one's
  // file.
  test::write_all(dir / name, bytes);
  return RecordingResult(dir / name, duration_secs, has_speech);
}

}  // namespace tavrine::app::fakes
