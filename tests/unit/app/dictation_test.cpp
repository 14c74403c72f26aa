/*
 * Drives the dictation machine through whole dictations: start, stop or cancel, the worker that
 * transcribes and pastes, and the watchdog that ends a recording. A rig joins the machine to fakes
 * that share one clock and keep spawned bodies in queues, so a test decides when each body runs.
 * Stopping a recording or superseding a job moves a shared generation number on, and a worker
 * whose job carries an older number must not paste or touch the state. Results are read from the
 * interface calls, the activity log, the recorder's calls and the mute backend.
 */
#include "app/dictation.h"
#include "app/watchdog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "account/config.h"
#include "account/session.h"
#include "account/transcript_log.h"
#include "base/log.h"
#include "dictation_fakes.h"
#include "platform/fake/fake_audio_backend.h"
#include "shell/fake/fake_app_handle.h"
#include "support/scoped_env.h"

namespace tavrine::app {
namespace {

using namespace std::chrono_literals;
using namespace fakes;
using log::Level;
using Strings = std::vector<std::string>;

// Member order matters: the machine and the output queue hold references to the members declared
// above them, so they are built after those and destroyed before them.
struct Rig {
  Rig() {
    // The config folder is redirected before the token is saved. The token itself is needed
    // because start_recording without one turns to the login instead of the recorder.
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    EXPECT_TRUE(session::save_token("token-1").ok());
    transcriber.clock = &clock;
  }

  // The state as a page would have drawn it from the events.
  AppState state() const { return shared.state.get(); }
  std::vector<std::pair<std::string, std::string>> activity() const {
    std::vector<std::pair<std::string, std::string>> out;
    // The log hands out its newest entry first; walking it backwards gives the order in which
    // things happened, which the expectations use.
    auto entries = shared.activity_log.entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.emplace_back(it->level, it->message);
    return out;
  }
  // Starts a recording and hands back its watchdog, not yet run.
  std::function<void()> start_with_watchdog(AppState mode = AppState::PushToTalk) {
    EXPECT_EQ(dictation.start_recording(mode), DictationMachine::StartOutcome::Started);
    // The watchdog is the last body that a successful start spawns. It is taken out of the queue,
    // so whatever a test finds there later was spawned after the start.
    auto watchdog = std::move(threads.bodies.back());
    threads.bodies.pop_back();
    ui.clear();
    return watchdog;
  }

  // Stops the running recording on another thread and, while the recorder's stop still
  // blocks, sends a key press through the key loop.
  void press_while_the_recorder_stops() {
    recorder.next = recording_in(home_, "old take", 2.0, true);
    // The first latch reports that the recorder's stop has been entered, the second holds it
    // there. A recording must be running: otherwise stop_and_process returns without calling the
    // recorder, and the wait for the first latch never ends. The latches also order the two
    // threads' use of the recorder's unguarded call list.
    std::latch stopping(1), released(1);
    recorder.on_stop = [&] {
      stopping.count_down();
      released.wait();
    };
    std::thread watchdog_stop([&] { dictation.stop_and_process(); });
    stopping.wait();
    auto [tx, rx] = platform::make_channel<KeyEvent>();
    tx.send(KeyEvent::Pressed);
    // Closing the sending end lets the key loop return after the queued press instead of waiting
    // for more, so the press is fully handled before the old stop may go on.
    tx.reset();
    dictation.run_key_loop(std::move(rx));
    released.count_down();
    watchdog_stop.join();
    // The hook refers to the latches of this call, so it must not outlive them.
    recorder.on_stop = nullptr;
  }

  test::TempDir home_;
  test::ScopedEnv env_;
  test::FakeClock clock;
  SharedState shared;
  FakeRecorder recorder;
  RecordingUi ui;
  FakeTranscriber transcriber;
  platform::audio_control::AudioController controller;
  std::shared_ptr<platform::audio_control::FakeAudioBackend> backend =
      std::make_shared<platform::audio_control::FakeAudioBackend>(false);
  // Mute and restore requests have a queue of their own, so they neither change the count of the
  // machine's bodies nor reach the backend before a test runs them.
  ManualSpawner output_threads;
  platform::audio_control::AudioControlQueue output{controller, backend, output_threads};
  ManualSpawner threads;
  FakeSleeper sleeper{clock};
  Strings pasted;
  std::optional<std::string> paste_error;
  // Handed out once: the callback below swaps it for an empty value, so a second recording would
  // get no notice.
  std::optional<std::string> vad_notice;
  DictationMachine dictation{DictationDeps{
      shared, recorder, ui, transcriber, output,
      [this](std::string_view text) -> Status {
        pasted.emplace_back(text);
        // Each paste takes 7 ms, failed or not; this is the inject part of the latencies expected
        // below.
        clock.advance(7ms);
        if (paste_error) return Err(*paste_error);
        return {};
      },
      [this] { return std::exchange(vad_notice, std::nullopt); }, threads, clock, sleeper}};
};

// Tests that walk a table also build a fresh rig for each row, so that state, queues and logs do
// not leak from one row into the next.
class DictationTest : public ::testing::Test, public Rig {};

// --- start_recording ---

TEST_F(DictationTest, StartRecordingRoads) {
  struct Case {
    const char* name;
    bool token;
    AppState before;
    std::optional<std::string> start_error;
    bool mute_setting;
    std::optional<std::string> device;
    DictationMachine::StartOutcome outcome;
    Strings ui;
    Strings recorder;
    std::vector<std::pair<std::string, std::string>> activity;
    AppState after;
    std::size_t threads;  // the watchdog
    Strings output;       // what the output saw once its queue ran
  };
  // In the failing rows the push-to-talk state is announced before the recorder is asked, so the
  // page sees it, then the error, then idle. A vertical bar separates an error key from its
  // argument, so one inside the recorder's text becomes a slash: "timed out|x" arrives as "timed
  // out/x".
  const Case cases[] = {
      {"idle starts push-to-talk, mutes, starts the watchdog", true, AppState::Idle, std::nullopt, true, std::nullopt,
       DictationMachine::StartOutcome::Started, {R"(emit state-change "push-to-talk")", "resize PushToTalk"},
       {"start <default>"}, {}, AppState::PushToTalk, 1, {"get", "set:true"}},
      {"the selected device is used; no mute when the setting is off", true, AppState::Idle, std::nullopt, false,
       "USB Mic", DictationMachine::StartOutcome::Started, {R"(emit state-change "push-to-talk")", "resize PushToTalk"},
       {"start USB Mic"}, {}, AppState::PushToTalk, 1, {}},
      {"a start while processing goes ahead", true, AppState::Processing, std::nullopt, true, std::nullopt,
       DictationMachine::StartOutcome::Started, {R"(emit state-change "push-to-talk")", "resize PushToTalk"},
       {"start <default>"}, {}, AppState::PushToTalk, 1, {"get", "set:true"}},
      {"a second start while recording is ignored", true, AppState::HandsFree, std::nullopt, true, std::nullopt,
       DictationMachine::StartOutcome::AlreadyRecording, {}, {}, {}, AppState::HandsFree, 0, {}},
      {"no token: the login instead, state untouched", false, AppState::Processing, std::nullopt, true, std::nullopt,
       DictationMachine::StartOutcome::NoToken, {"surface-login"}, {},
       {{"error", "err:dashboard.account.please_log_in"}}, AppState::Processing, 0, {}},
      {"a recorder err: text passes unchanged", true, AppState::Idle, "err:error.mic_unavailable", true, std::nullopt,
       DictationMachine::StartOutcome::RecorderFailed,
       {R"(emit state-change "push-to-talk")", "resize PushToTalk",
        R"(emit processing-error "err:error.mic_unavailable")", R"(emit state-change "idle")"},
       {"start <default>"}, {{"error", "err:error.mic_unavailable"}}, AppState::Idle, 0, {}},
      {"any other recorder text becomes the one argument", true, AppState::Idle, "Recorder start timed out|x", true,
       std::nullopt, DictationMachine::StartOutcome::RecorderFailed,
       {R"(emit state-change "push-to-talk")", "resize PushToTalk",
        R"(emit processing-error "err:error.recording_failed|Recorder start timed out/x")",
        R"(emit state-change "idle")"},
       {"start <default>"}, {{"error", "err:error.recording_failed|Recorder start timed out/x"}}, AppState::Idle, 0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    // The rig has just saved a token, so the rows without one have to delete it.
    if (!c.token) session::delete_token();
    config::save_mute_on_recording(c.mute_setting);
    t.shared.state.set(c.before);
    t.shared.selected_device.set(c.device);
    t.recorder.start_error = c.start_error;
    log::ScopedCapture cap;
    EXPECT_EQ(t.dictation.start_recording(AppState::PushToTalk), c.outcome);
    EXPECT_EQ(t.ui.calls(), c.ui);
    EXPECT_EQ(t.recorder.calls, c.recorder);
    EXPECT_EQ(t.activity(), c.activity);
    EXPECT_EQ(t.state(), c.after);
    EXPECT_EQ(t.threads.bodies.size(), c.threads);
    // The backend sees nothing until the queued requests run, so its calls can be compared only
    // after this.
    t.output_threads.run_all();
    EXPECT_EQ(t.backend->calls(), c.output);
    // A plain start does not move the generation on, not even from Processing; retiring the job in
    // flight is what supersede adds.
    EXPECT_EQ(t.shared.generation.current(), 0u);
    if (c.outcome == DictationMachine::StartOutcome::Started) {
      EXPECT_TRUE(cap.contains(Level::Info, "Recording started (PushToTalk)"));
    }
    if (c.outcome == DictationMachine::StartOutcome::AlreadyRecording) {
      EXPECT_TRUE(cap.contains(Level::Warn, "Already recording (HandsFree), ignoring duplicate start_recording"));
    }
    if (c.outcome == DictationMachine::StartOutcome::NoToken) {
      EXPECT_TRUE(cap.contains(Level::Warn, "Not authenticated — surfacing login instead of recording"));
    }
    if (c.outcome == DictationMachine::StartOutcome::RecorderFailed) {
      EXPECT_TRUE(cap.contains(Level::Error, "Start recording: "));
    }
  }
}

TEST_F(DictationTest, SetStateAnnouncesEvenAnUnchangedState) {
  // The machine is idle already, yet the event is sent again. set_state does not resize the pill;
  // that is a separate step of the starting, stopping and cancelling roads, so no resize shows up
  // here.
  dictation.set_state(AppState::Idle);
  dictation.set_state(AppState::HandsFree);
  EXPECT_EQ(ui.calls(), (Strings{R"(emit state-change "idle")", R"(emit state-change "hands-free")"}));
  EXPECT_EQ(state(), AppState::HandsFree);
}

// --- stop_and_process ---

TEST_F(DictationTest, StopHandsTheRecordingToAWorkerWithANewGeneration) {
  ASSERT_EQ(dictation.start_recording(AppState::PushToTalk), DictationMachine::StartOutcome::Started);
  // With the watchdog gone, the single body counted further down can only be the worker, and
  // run_next runs that.
  threads.bodies.clear();  // the watchdog
  ui.clear();
  recorder.next = recording_in(home_, "OggS-audio", 2.0, true);
  // The time spent inside the recorder's stop is the flush time: it appears in the log line here
  // and as the encode part of the latency later.
  recorder.on_stop = [&] { clock.advance(12ms); };
  log::ScopedCapture cap;
  dictation.stop_and_process();
  EXPECT_EQ(ui.calls(), (Strings{R"(emit state-change "processing")", "resize Processing"}));
  EXPECT_EQ(state(), AppState::Processing);
  EXPECT_EQ(shared.generation.current(), 1u);
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Stopped: path=Some(\"{}\"), 2.0s, has_speech=true (stop flush: 12ms)",
                                                    (home_ / "tavrine_rec_1_2.ogg").string())));
  output_threads.run_all();
  // The backend starts unmuted; that is read, the mute is set, and the stop puts the unmuted state
  // back.
  EXPECT_EQ(backend->calls(), (Strings{"get", "set:true", "set:false"}));  // muted, then restored

  // A second stop of the same recording (the watchdog meeting the release) does nothing.
  dictation.stop_and_process();
  // The page's command meets the state Processing and must not reach the recorder either.
  dictation.cmd_stop_recording();
  EXPECT_EQ(recorder.calls, (Strings{"start <default>", "stop"}));
  EXPECT_EQ(shared.generation.current(), 1u);
  ASSERT_EQ(threads.bodies.size(), 1u);

  ui.clear();
  threads.run_next();
  EXPECT_EQ(transcriber.requests.size(), 1u);
  EXPECT_EQ(transcriber.requests[0].audio, "OggS-audio");
  EXPECT_EQ(transcriber.requests[0].duration_secs, 2.0);
  EXPECT_EQ(pasted, Strings{"hello"});
  auto entries = shared.activity_log.entries();
  ASSERT_EQ(entries.size(), 1u);
  // The total is the sum of the flush, the request and the paste: 12 + 40 + 7 = 59 ms. The
  // transcript came without a model name, so the entry says "unknown".
  EXPECT_EQ(entries[0].latency, (LatencyInfo{12 + 40 + 7, 12, 40, 7, "unknown", SttDiagnostics{}}));
  EXPECT_FALSE(std::filesystem::exists(home_ / "tavrine_rec_1_2.ogg"));
  EXPECT_EQ(state(), AppState::Idle);
}

TEST_F(DictationTest, StopWithoutARecordingStillReportsThroughTheWorker) {
  // The state is set by hand and no take is prepared, so the recorder's stop returns an empty
  // result. The stop still goes through Processing, and the worker is what reports the failure.
  shared.state.set(AppState::HandsFree);
  dictation.cmd_stop_recording();  // the recorder answers with no file
  threads.run_all();
  EXPECT_EQ(ui.calls(), (Strings{R"(emit state-change "processing")", "resize Processing",
                                 R"(emit processing-error "err:error.recording_failed")", R"(emit state-change "idle")"}));
  EXPECT_EQ(activity(), (std::vector<std::pair<std::string, std::string>>{{"error", "err:error.recording_failed"}}));
}

TEST_F(DictationTest, APressWhileTheRecorderStillStopsSupersedesThatTake) {
  ASSERT_EQ(dictation.start_recording(AppState::PushToTalk), DictationMachine::StartOutcome::Started);
  threads.bodies.clear();  // the watchdog
  press_while_the_recorder_stops();

  EXPECT_EQ(recorder.calls, (Strings{"start <default>", "stop", "start <default>"}));
  // The press was handled while the old stop was still blocked, so the new watchdog was queued
  // first and the old take's worker second. Dropping the front leaves the worker for run_next.
  ASSERT_EQ(threads.bodies.size(), 2u);  // the new recording's watchdog, the old take's worker
  threads.bodies.pop_front();
  threads.run_next();
  EXPECT_TRUE(pasted.empty());
  // The old worker did get a transcript, but its generation is out of date, so it notes the
  // cancellation instead of pasting and leaves the new recording's state alone.
  EXPECT_EQ(activity(), (std::vector<std::pair<std::string, std::string>>{{"info", "(cancelled)"}}));
  EXPECT_EQ(state(), AppState::PushToTalk);
  // The old take's end must not give the output back under the new recording.
  output_threads.run_all();
  EXPECT_TRUE(backend->muted());

  recorder.next = recording_in(home_, "new take", 1.0, true);
  dictation.stop_and_process();
  output_threads.run_all();
  EXPECT_FALSE(backend->muted());
  // An empty saved state shows that the restore is complete, with nothing left for a later one to
  // put back.
  EXPECT_EQ(controller.saved(), std::nullopt);
}

TEST_F(DictationTest, ANewRecordingThatCannotStartGivesBackTheOutputOfTheTakeBeforeIt) {
  ASSERT_EQ(dictation.start_recording(AppState::PushToTalk), DictationMachine::StartOutcome::Started);
  threads.bodies.clear();  // the watchdog
  // Set only after the first start has succeeded, so it is the second recording that fails.
  recorder.start_error = "err:error.mic_unavailable";
  press_while_the_recorder_stops();
  EXPECT_EQ(state(), AppState::Idle);
  output_threads.run_all();
  // No recording is left to give the output back later, so it must be unmuted by now, although a
  // press came between the first take's stop and its end.
  EXPECT_FALSE(backend->muted());
  EXPECT_EQ(controller.saved(), std::nullopt);
}

TEST_F(DictationTest, CmdStopRecordingOnlyStopsARunningRecording) {
  for (AppState s : {AppState::Idle, AppState::Processing}) {
    shared.state.set(s);
    dictation.cmd_stop_recording();
  }
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(ui.calls().empty());
  EXPECT_EQ(shared.generation.current(), 0u);
}

TEST_F(DictationTest, AWorkerThatCannotStartReportsAndReturnsToIdle) {
  shared.state.set(AppState::PushToTalk);
  recorder.next = recording_in(home_, "x", 1.0, true);
  // The refusal drops the body and the job inside it, which is why the recording's file is gone
  // below. With no worker to report the failure, stop_and_process has to log it and return to idle
  // itself.
  threads.refuse = true;
  dictation.stop_and_process();
  EXPECT_EQ(state(), AppState::Idle);
  EXPECT_EQ(activity(), (std::vector<std::pair<std::string, std::string>>{{"error", "err:error.recording_failed"}}));
  EXPECT_FALSE(std::filesystem::exists(home_ / "tavrine_rec_1_2.ogg"));
}

// --- cancel, latch, supersede ---

TEST_F(DictationTest, EscapeWhileRecordingDropsTheRecordingAndKeepsTheGeneration) {
  ASSERT_EQ(dictation.start_recording(AppState::PushToTalk), DictationMachine::StartOutcome::Started);
  ui.clear();
  recorder.next = recording_in(home_, "x", 1.0, true);
  log::ScopedCapture cap;
  dictation.cancel_recording_by_escape();
  EXPECT_EQ(ui.calls(), (Strings{R"(emit state-change "idle")", "resize Idle"}));
  EXPECT_EQ(recorder.calls, (Strings{"start <default>", "stop"}));
  EXPECT_FALSE(std::filesystem::exists(home_ / "tavrine_rec_1_2.ogg"));
  // No worker was ever made for this recording, so there is no job to outdate and the generation
  // stays at 0.
  EXPECT_EQ(shared.generation.current(), 0u);
  EXPECT_TRUE(cap.contains(Level::Info, "Recording cancelled by Escape"));
  EXPECT_TRUE(cap.contains(Level::Info, "Recording cancelled"));
  output_threads.run_all();
  EXPECT_EQ(backend->calls(), (Strings{"get", "set:true", "set:false"}));
  EXPECT_TRUE(activity().empty());
  // Nothing left to cancel: a second cancel (the page command) changes nothing.
  dictation.cancel_recording();
  // Still the one start and the one stop: in the idle state a cancel does not reach the recorder.
  EXPECT_EQ(recorder.calls.size(), 2u);
}

TEST_F(DictationTest, LatchOnlyTurnsARunningPushToTalkHandsFree) {
  shared.state.set(AppState::PushToTalk);
  dictation.latch_hands_free();
  EXPECT_EQ(state(), AppState::HandsFree);
  EXPECT_EQ(ui.calls(), (Strings{R"(emit state-change "hands-free")", "resize HandsFree"}));
  // The watchdog stopped it just before the second press was handled.
  ui.clear();
  // The latch must look at the state again when it is handled. Turning Processing into HandsFree
  // would show a recording that no longer runs.
  shared.state.set(AppState::Processing);
  dictation.latch_hands_free();
  EXPECT_EQ(state(), AppState::Processing);
  EXPECT_TRUE(ui.calls().empty());
}

TEST_F(DictationTest, SupersedeAndCancelProcessingMoveTheGenerationOn) {
  shared.state.set(AppState::Processing);
  // This moves the generation from 0 to 1, which outdates the job in flight, and starts a
  // push-to-talk recording in its place.
  dictation.supersede();
  EXPECT_EQ(shared.generation.current(), 1u);
  EXPECT_EQ(state(), AppState::PushToTalk);
  EXPECT_EQ(recorder.calls, Strings{"start <default>"});

  // The supersede left a recording running, so the state is put back to Processing for the second
  // half, which takes the generation from 1 to 2.
  shared.state.set(AppState::Processing);
  ui.clear();
  dictation.cancel_processing();
  EXPECT_EQ(shared.generation.current(), 2u);
  EXPECT_EQ(ui.calls(), (Strings{R"(emit state-change "idle")", "resize Idle"}));
}

TEST_F(DictationTest, ASupersedeWithoutATokenReturnsToIdle) {
  shared.state.set(AppState::Processing);
  session::delete_token();
  dictation.supersede();
  EXPECT_EQ(shared.generation.current(), 1u);
  // A start refused for want of a token leaves the state as it was. Here that would be Processing
  // for good, since the worker that would have ended it is now outdated, so supersede has to go
  // back to idle itself.
  EXPECT_EQ(state(), AppState::Idle);
  EXPECT_EQ(ui.calls(), (Strings{"surface-login", R"(emit state-change "idle")", "resize Idle"}));
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(DictationTest, EveryRoadThatSupersedesWithoutATokenReturnsToIdle) {
  // The key loop and the shortcut reach the machine by different code, and both must end like a
  // direct supersede.
  const struct {
    const char* name;
    std::function<void(Rig&)> press;
  } roads[] = {
      {"activation key",
       [](Rig& t) {
         auto [tx, rx] = platform::make_channel<KeyEvent>();
         tx.send(KeyEvent::Pressed);
         tx.reset();
         t.dictation.run_key_loop(std::move(rx));
       }},
      {"fallback shortcut",
       [](Rig& t) {
         shell::FakeAppHandle app;
         FlowEnv env;
         env.app = &app;
         env.dictation = &t.dictation;
         NormalFlow flow(std::move(env));
         // A failed ASSERT returns from this lambda only; the checks after the press still run.
         ASSERT_EQ(flow.register_fallback_shortcut(), FallbackOutcome::Registered);
         ASSERT_TRUE(app.press_shortcut(kFallbackShortcut));
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    Rig t;
    t.shared.state.set(AppState::Processing);
    // This must follow the rig's construction, which saves a token.
    session::delete_token();
    log::ScopedCapture cap;
    road.press(t);
    EXPECT_EQ(t.shared.generation.current(), 1u);
    EXPECT_EQ(t.state(), AppState::Idle);
    EXPECT_EQ(t.ui.calls(), (Strings{"surface-login", R"(emit state-change "idle")", "resize Idle"}));
    EXPECT_TRUE(t.recorder.calls.empty());
    EXPECT_TRUE(cap.contains(Level::Info, "Superseding in-flight processing with new recording"));
  }
}

TEST_F(DictationTest, TheKeyLoopOverTheMonitorsChannelEndsWhenItCloses) {
  auto [tx, rx] = platform::make_channel<KeyEvent>();
  tx.send(KeyEvent::Pressed);
  tx.send(KeyEvent::Escape);
  // Both events are queued before the channel closes, so the loop has to work through what is
  // waiting before it ends.
  tx.reset();
  dictation.run_key_loop(std::move(rx));
  EXPECT_EQ(ui.calls(), (Strings{R"(emit state-change "push-to-talk")", "resize PushToTalk",
                                 R"(emit state-change "idle")", "resize Idle"}));
  EXPECT_EQ(recorder.calls, (Strings{"start <default>", "stop"}));
}

// --- the processing worker ---

enum class Rec { NoFile, Silent, Unreadable, Speech };

// One road through the worker: what the recorder, the service and the paste give it, and the
// traces it may leave. The two flags let a newer dictation arrive at different moments, before the
// transcript is there or after it was pasted.
struct WorkerCase {
  const char* name;
  Rec rec;
  std::function<Result<Transcript>()> answer;
  std::optional<std::string> paste_error;
  bool superseded_during_request = false;
  bool newer_during_pause = false;
  std::optional<std::string> vad_notice;
  // expected
  Strings ui;
  std::vector<std::pair<std::string, std::string>> activity;  // oldest first
  // When empty, the latency is not checked.
  std::optional<LatencyInfo> last_latency;
  Strings pasted;
  bool logged_and_kept = false;  // transcript log line and history entry
  AppState after = AppState::Idle;
};

Result<Transcript> text(std::string t, SttDiagnostics d = {}) { return Transcript{std::move(t), std::move(d)}; }
Result<Transcript> failure(std::string e) { return Err(std::move(e)); }

TEST_F(DictationTest, ProcessingWorkerBranches) {
  using A = std::vector<std::pair<std::string, std::string>>;
  const std::string idle = R"(emit state-change "idle")";
  // Totals add up the parts that took place: 12 ms for a silent take, 12 + 40 = 52 for an empty
  // transcript, 59 with the 7 ms paste. The clipboard event carries at most 20 characters, so the
  // 25 of "Twenty-five characters!!!" are cut to "Twenty-five characte". Once outdated, a worker
  // keeps quiet about errors and empty transcripts and notes only a real transcript as cancelled.
  const WorkerCase cases[] = {
      {"no file", Rec::NoFile, nullptr, {}, false, false, {}, {R"(emit processing-error "err:error.recording_failed")", idle}, A{{"error", "err:error.recording_failed"}}, std::nullopt, {}, false, AppState::Idle},
      {"no speech: nothing sent", Rec::Silent, nullptr, {}, false, false, {}, {idle, "resize Idle"}, A{{"info", "(empty)"}}, LatencyInfo{12, 12, 0, 0, {}, {}}, {}, false, AppState::Idle},
      {"unreadable file", Rec::Unreadable, nullptr, {}, false, false, {}, {R"(emit processing-error "err:error.recording_failed")", idle}, A{{"error", "err:error.recording_failed"}}, std::nullopt, {}, false, AppState::Idle},
      {"the detector's notice is logged once and the recording still goes", Rec::Speech, [] { return text(""); }, {}, false, false, "no runtime", {idle, "resize Idle"}, A{{"error", "err:error.vad_unavailable|no runtime"}, {"info", "(empty)"}}, LatencyInfo{52, 12, 40, 0, {}, {}}, {}, false, AppState::Idle},
      {"service error text shown as it is", Rec::Speech, [] { return failure("Worker API error (500): boom"); }, {}, false, false, {}, {R"(emit processing-error "Worker API error (500): boom")", idle}, A{{"error", "Worker API error (500): boom"}}, std::nullopt, {}, false, AppState::Idle},
      {"expired session surfaces the login", Rec::Speech, [] { return failure("err:error.session_expired"); }, {}, false, false, {}, {"surface-login", R"(emit processing-error "err:error.session_expired")", idle}, A{{"error", "err:error.session_expired"}}, std::nullopt, {}, false, AppState::Idle},
      {"blocked: daily limit wins over suspension", Rec::Speech, [] { return failure("blocked:ACCOUNT_SUSPENDED,DAILY_LIMIT_REACHED"); }, {}, false, false, {}, {"recheck", R"(emit processing-error "err:error.daily_limit")", idle}, A{{"error", "err:error.daily_limit"}}, std::nullopt, {}, false, AppState::Idle},
      {"blocked: suspended", Rec::Speech, [] { return failure("blocked:ACCOUNT_SUSPENDED"); }, {}, false, false, {}, {"recheck", R"(emit processing-error "err:error.account_suspended")", idle}, A{{"error", "err:error.account_suspended"}}, std::nullopt, {}, false, AppState::Idle},
      {"blocked: anything else", Rec::Speech, [] { return failure("blocked:UNKNOWN"); }, {}, false, false, {}, {"recheck", R"(emit processing-error "err:error.upgrade_to_pro")", idle}, A{{"error", "err:error.upgrade_to_pro"}}, std::nullopt, {}, false, AppState::Idle},
      {"a late error leaves no trace", Rec::Speech, [] { return failure("err:error.network"); }, {}, true, false, {}, {}, A{}, std::nullopt, {}, false, AppState::PushToTalk},
      {"empty transcript", Rec::Speech, [] { return text(""); }, {}, false, false, {}, {idle, "resize Idle"}, A{{"info", "(empty)"}}, LatencyInfo{52, 12, 40, 0, {}, {}}, {}, false, AppState::Idle},
      {"a late empty transcript leaves no trace", Rec::Speech, [] { return text(""); }, {}, true, false, {}, {}, A{}, std::nullopt, {}, false, AppState::PushToTalk},
      {"transcript pasted, logged, kept", Rec::Speech, [] { return text("Twenty-five characters!!!", SttDiagnostics{"m-2", 31}); }, {}, false, false, {}, {R"(emit clipboard-set "Twenty-five characte")", idle, "resize Idle"}, A{{"info", "Twenty-five characters!!!"}}, LatencyInfo{59, 12, 40, 7, "m-2", SttDiagnostics{"m-2", 31}}, {"Twenty-five characters!!!"}, true, AppState::Idle},
      {"short transcript sent whole, unknown model", Rec::Speech, [] { return text("hé!", SttDiagnostics{}); }, {}, false, false, {}, {R"(emit clipboard-set "hé!")", idle, "resize Idle"}, A{{"info", "hé!"}}, LatencyInfo{59, 12, 40, 7, "unknown", SttDiagnostics{}}, {"hé!"}, true, AppState::Idle},
      {"late transcript is cancelled, not pasted", Rec::Speech, [] { return text("late"); }, {}, true, false, {}, {}, A{{"info", "(cancelled)"}}, std::nullopt, {}, false, AppState::PushToTalk},
      {"a newer dictation during the pause keeps its state", Rec::Speech, [] { return text("ok"); }, {}, false, true, {}, {R"(emit clipboard-set "ok")"}, A{{"info", "ok"}}, LatencyInfo{59, 12, 40, 7, "unknown", SttDiagnostics{}}, {"ok"}, true, AppState::PushToTalk},
      {"paste failure becomes paste_failed", Rec::Speech, [] { return text("t"); }, "Failed to set clipboard: x|y", false, false, {}, {R"(emit processing-error "err:error.paste_failed|Failed to set clipboard: x/y")", idle}, A{{"error", "err:error.paste_failed|Failed to set clipboard: x/y"}}, std::nullopt, {"t"}, false, AppState::Idle},
      {"paste failure with an err: text passes", Rec::Speech, [] { return text("t"); }, "err:error.accessibility", false, false, {}, {R"(emit processing-error "err:error.accessibility")", idle}, A{{"error", "err:error.accessibility"}}, std::nullopt, {"t"}, false, AppState::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.vad_notice = c.vad_notice;
    t.paste_error = c.paste_error;
    // Rows without an answer keep the fake's own "hello"; the request count below proves that it
    // was not asked for.
    if (c.answer) t.transcriber.answer = c.answer;
    // Runs inside the request, before the answer is made, so the job is already outdated when the
    // worker first sees its result.
    t.transcriber.during = [&t, &c] {
      if (!c.superseded_during_request) return;
      t.shared.generation.advance();
      t.shared.state.set(AppState::PushToTalk);
    };
    // Runs in the pause after the paste. The transcript is already delivered and stays in the
    // logs, but the worker must not set idle over the newer dictation.
    t.sleeper.during = [&t, &c] {
      if (!c.newer_during_pause) return;
      t.shared.generation.advance();
      t.shared.state.set(AppState::PushToTalk);
    };
    ProcessingJob job;
    // The worker is called directly, without stop_and_process, so the flush time and the language
    // are filled in by hand.
    job.encode_ms = 12;
    job.language = "de";
    switch (c.rec) {
      case Rec::NoFile: break;
      case Rec::Silent: job.recording = recording_in(t.home_, "OggS", 0.2, false); break;
      case Rec::Unreadable:
        // Gone before the worker got to it.
        job.recording = RecordingResult(t.home_ / "tavrine_rec_1_2.ogg", 1.0, true);
        break;
      case Rec::Speech: job.recording = recording_in(t.home_, "OggS-speech", 1.5, true); break;
    }
    t.shared.state.set(AppState::Processing);
    // The job gets the number just made current, so it stays valid until one of the hooks moves
    // the generation on.
    job.generation = t.shared.generation.advance();
    t.dictation.process_recording_worker(std::move(job));

    EXPECT_EQ(t.ui.calls(), c.ui);
    EXPECT_EQ(t.activity(), c.activity);
    if (c.last_latency) {
      // The newest entry comes first, so this is the worker's last word even in the row that also
      // logs the detector's notice.
      EXPECT_EQ(t.shared.activity_log.entries().at(0).latency, c.last_latency);
    }
    EXPECT_EQ(t.pasted, c.pasted);
    EXPECT_EQ(t.state(), c.after);
    // Only a recording that has speech and can be read is sent to the service.
    EXPECT_EQ(t.transcriber.requests.size(), c.rec == Rec::Speech ? 1u : 0u);
    // The recording's file never outlives its worker.
    EXPECT_FALSE(std::filesystem::exists(t.home_ / "tavrine_rec_1_2.ogg"));
    // Each row finds an empty transcript log, so a line in it can only be its own.
    auto logged = transcript_log::read_entries_inner(std::nullopt);
    if (c.logged_and_kept) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].lang, "de");
      EXPECT_EQ(logged[0].text, c.pasted.at(0));
      EXPECT_EQ(logged[0].model, c.last_latency->model);
      EXPECT_EQ(logged[0].total_ms, 59u);
      // The service's own latency is optional twice over: the entry may lack diagnostics, and the
      // diagnostics may lack the figure.
      EXPECT_EQ(logged[0].stt_latency_ms,
                c.last_latency->diagnostics ? c.last_latency->diagnostics->stt_latency_ms : std::nullopt);
      EXPECT_EQ(t.shared.history.entries(), Strings{c.pasted.at(0)});
      // The pause lies between the clipboard event and the return to idle, and takes place only
      // after a paste that worked.
      EXPECT_EQ(t.sleeper.sleeps, std::vector<std::chrono::milliseconds>{1500ms});
    } else {
      EXPECT_TRUE(logged.empty());
      EXPECT_TRUE(t.shared.history.entries().empty());
      EXPECT_TRUE(t.sleeper.sleeps.empty());
    }
  }
}

TEST_F(DictationTest, ProcessingWorkerLogLines) {
  transcriber.answer = [] { return text("hello there", SttDiagnostics{std::nullopt, 9}); };
  // The 0 is a placeholder for the generation, which is filled in below once the new number is
  // known.
  ProcessingJob job{recording_in(home_, "OggS", 1.0, true), 3, 0, "en"};
  shared.state.set(AppState::Processing);
  job.generation = shared.generation.advance();
  log::ScopedCapture cap;
  dictation.process_recording_worker(std::move(job));
  EXPECT_TRUE(cap.contains(Level::Info, "Calling STT API (pre-compressed)..."));
  EXPECT_TRUE(cap.contains(Level::Info, "Transcribed: hello there"));
  EXPECT_TRUE(cap.contains(Level::Info, "Done: hello there"));
  // Here 3 + 40 + 7 = 50 ms. The diagnostics hold a latency but no model, so the line says
  // "unknown".
  EXPECT_TRUE(cap.contains(Level::Info, "Latency: total=50ms (encode=3ms, api=40ms, inject=7ms) model=unknown"));
}

// --- the watchdog ---

TEST(WatchdogVerdict, LimitsAndPrecedence) {
  // At 16,000 samples a second an hour is 3600 × 16,000 = 57,600,000 samples. The wall clock
  // allows 60 seconds more, so it decides only when samples come too slowly or not at all. The
  // order of the checks is: a state that no longer records, a failed encoder, the sample count,
  // the wall clock.
  const struct {
    const char* name;
    AppState state;
    bool failed;
    std::uint64_t samples;
    std::chrono::milliseconds elapsed;
    WatchdogVerdict verdict;
  } cases[] = {
      {"recording goes on", AppState::PushToTalk, false, 16000, 1s, WatchdogVerdict::Continue},
      {"hands-free goes on", AppState::HandsFree, false, 0, 0s, WatchdogVerdict::Continue},
      {"stopped elsewhere", AppState::Processing, true, 57'600'000, 4000s, WatchdogVerdict::End},
      {"idle", AppState::Idle, false, 0, 0s, WatchdogVerdict::End},
      {"encoder failure outranks the limits", AppState::PushToTalk, true, 57'600'000, 4000s,
       WatchdogVerdict::EncoderFailed},
      {"one sample short of an hour", AppState::PushToTalk, false, 57'599'999, 3659999ms, WatchdogVerdict::Continue},
      {"an hour of audio", AppState::HandsFree, false, 57'600'000, 10s, WatchdogVerdict::DataClock},
      {"data clock before the backstop", AppState::HandsFree, false, 57'600'000, 3660s, WatchdogVerdict::DataClock},
      {"backstop at 3660 s", AppState::PushToTalk, false, 0, 3660s, WatchdogVerdict::WallClock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watchdog_verdict(c.state, c.failed, c.samples, c.elapsed), c.verdict);
  }
}

TEST_F(DictationTest, WatchdogFeedsTheWaveformUntilTheRecordingEnds) {
  auto watchdog = start_with_watchdog();
  recorder.levels.fill(0.0f);
  // Only the last level differs from zero, so the checks on both ends of the payload also prove
  // its order.
  recorder.levels.back() = 0.3f;
  int ticks = 0;
  sleeper.during = [&] {
    // Each pass checks the state, sends the levels and then sleeps. Changing the state in the
    // third sleep therefore gives three events and three sleeps, and the fourth pass ends the
    // loop.
    if (++ticks == 3) shared.state.set(AppState::Idle);  // cancelled by the user
  };
  watchdog();
  auto calls = ui.calls();
  ASSERT_EQ(calls.size(), 3u);
  auto payload = nlohmann::json::parse(calls[0].substr(std::string("emit waveform-data ").size()));
  ASSERT_EQ(payload.size(), 128u);
  EXPECT_EQ(payload[0], 0);
  // Sent as a plain double, the float 0.3 would read 0.30000001192092896; the payload has to carry
  // the short form.
  EXPECT_EQ(payload[127].dump(), "0.3");
  EXPECT_EQ(sleeper.sleeps, (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms}));
  // A recording that ended elsewhere is not the watchdog's to stop, so the recorder gets no
  // further call.
  EXPECT_EQ(recorder.calls, Strings{"start <default>"});
}

TEST_F(DictationTest, AWatchdogEndsWithItsOwnRecording) {
  const struct {
    const char* name;
    std::function<void(Rig&)> between;  // from the first recording to the second
  } roads[] = {
      {"stopped, then a press during processing",
       [](Rig& t) {
         t.dictation.stop_and_process();
         t.dictation.supersede();
       }},
      {"cancelled, then pressed again",
       [](Rig& t) {
         t.dictation.cancel_recording_by_escape();
         t.dictation.start_push_to_talk();
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    Rig t;
    const auto first_started = t.clock.now();
    ASSERT_EQ(t.dictation.start_recording(AppState::PushToTalk), DictationMachine::StartOutcome::Started);
    // The second recording starts one second after the first, which keeps their backstops one
    // second apart.
    t.clock.advance(1s);
    road.between(t);
    ASSERT_EQ(t.state(), AppState::PushToTalk);
    // The first watchdog was queued before anything else, and the second recording's start came
    // last. Whatever the road queued between them stays unrun.
    auto first_watchdog = std::move(t.threads.bodies.front());
    auto second_watchdog = std::move(t.threads.bodies.back());
    const Strings recorder_calls = t.recorder.calls;
    t.ui.clear();

    // The first recording's backstop passes while the second one runs.
    t.clock.advance(3659s);
    // For this watchdog 1 + 3659 = 3660 seconds have passed, its full backstop, and the state does
    // say that a recording runs. It must notice that the recording is not its own and end without
    // a waveform event or a stop.
    first_watchdog();
    EXPECT_TRUE(t.ui.calls().empty());
    EXPECT_EQ(t.recorder.calls, recorder_calls);
    EXPECT_EQ(t.state(), AppState::PushToTalk);

    // The second one's own backstop, a second later, stops it.
    log::ScopedCapture cap;
    // Its recording is 3659 seconds old at this point. Twenty sleeps of 50 ms make up the missing
    // second, so it stops at 3660 seconds of its own, 3661 after the first start.
    second_watchdog();
    EXPECT_TRUE(cap.contains(Level::Info, "Max recording duration reached (3600s, wall-clock backstop), auto-stopping"));
    EXPECT_EQ(t.sleeper.sleeps.size(), 20u);
    EXPECT_EQ(t.clock.now() - first_started, 3661s);
    EXPECT_EQ(t.state(), AppState::Processing);
  }
}

TEST_F(DictationTest, AWatchdogsStopLeavesANewerRecordingAlone) {
  auto watchdog = start_with_watchdog();
  // The first recording ends and a second one starts while its watchdog reads a dead encoder.
  recorder.on_encoder_check = [&] {
    recorder.on_encoder_check = nullptr;
    dictation.stop_and_process();
    dictation.supersede();
  };
  recorder.failed = true;
  watchdog();
  // The failed encoder belonged to the first recording, which the hook has already stopped and
  // replaced. A stop aimed at whatever runs now would show up here as a second "stop" and end the
  // new recording.
  EXPECT_EQ(recorder.calls, (Strings{"start <default>", "stop", "start <default>"}));
  EXPECT_EQ(state(), AppState::PushToTalk);
}

TEST_F(DictationTest, WatchdogEndsAtOnceForARecordingAlreadyStopped) {
  auto watchdog = start_with_watchdog();
  // The state changes before the watchdog's first pass, so not even one waveform event may be
  // sent: the verdict comes before the levels.
  shared.state.set(AppState::Processing);
  watchdog();
  EXPECT_TRUE(ui.calls().empty());
}

TEST_F(DictationTest, WatchdogStopsTheRecording) {
  const struct {
    const char* name;
    bool failed;
    std::uint64_t samples;
    std::chrono::seconds started_ago;
    Level level;
    const char* line;
  } cases[] = {
      {"dead encoder", true, 0, 0s, Level::Error, "Live encoder died mid-recording — stopping session"},
      {"data clock", false, 57'600'000, 0s, Level::Info, "Max recording duration reached (3600s, data clock), auto-stopping"},
      {"backstop", false, 0, 3660s, Level::Info,
       "Max recording duration reached (3600s, wall-clock backstop), auto-stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    auto watchdog = t.start_with_watchdog(AppState::HandsFree);
    t.recorder.failed = c.failed;
    t.recorder.samples = c.samples;
    // The clock moves on before the watchdog first runs, so in the backstop row the recording is
    // already 3660 seconds old on the first pass and no sleep is needed.
    t.clock.advance(c.started_ago);
    log::ScopedCapture cap;
    watchdog();
    EXPECT_TRUE(cap.contains(c.level, c.line));
    EXPECT_EQ(t.recorder.calls, (Strings{"start <default>", "stop"}));
    // The watchdog takes the same road as a released key: it stops the recorder and leaves the
    // take to a worker, which stays queued here, so the state remains Processing.
    EXPECT_EQ(t.state(), AppState::Processing);
    EXPECT_EQ(t.threads.bodies.size(), 1u);  // its processing worker
  }
}

}  // namespace
}  // namespace tavrine::app
