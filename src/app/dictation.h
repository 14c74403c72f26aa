#pragma once
// One dictation from key press to paste: start and stop of the recording with its helper
// threads (output mute, watchdog, restore), the processing worker that transcribes, pastes
// and logs, and the cancel and supersede roads. Every caller (key loop, fallback shortcut,
// page commands, watchdog) goes through this object.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dictation_ui.h"
#include "app/key_loop.h"
#include "app/normal_flow.h"
#include "app/recorder.h"
#include "app/shared_state.h"
#include "app/sleeper.h"
#include "app/transcription.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "platform/audio_control.h"

namespace tavrine::app {

struct DictationDeps {
  SharedState& shared;
  Recorder& recorder;
  DictationUi& ui;
  Transcriber& transcriber;
  // Mute and restore run in the order they were asked for, off the caller's thread.
  platform::audio_control::AudioControlQueue& output;
  std::function<Status(std::string_view)> inject_text;
  // The voice detector's one-time explanation of why it could not run, taken and cleared.
  std::function<std::optional<std::string>()> take_vad_notice;
  Spawner& spawner = system_spawner();
  const Clock& clock = system_clock();
  Sleeper& sleeper = system_sleeper();
};

// Everything a processing worker gets from the stop of its recording.
struct ProcessingJob {
  RecordingResult recording;
  std::uint64_t encode_ms = 0;  // how long the recorder's stop took, final flush included
  std::uint64_t generation = 0;
  std::string language;  // the setting at the stop
};

inline constexpr std::chrono::milliseconds kIdleAfterPaste{1500};

class DictationMachine : public Dictation, public KeyLoopActions {
 public:
  enum class StartOutcome { Started, AlreadyRecording, NoToken, RecorderFailed };

  explicit DictationMachine(DictationDeps deps) : d_(std::move(deps)) {}

  // Tells every page, then stores; a state set twice is announced twice.
  void set_state(AppState state) override;

  StartOutcome start_recording(AppState mode);
  // A push-to-talk recording (the fallback shortcut).
  void start_recording() override { start_recording(AppState::PushToTalk); }
  AppState state() override { return d_.shared.state.get(); }
  // Moves a running recording to processing and hands it to a worker. A second stop of the
  // same recording finds the state moved on and does nothing.
  void stop_and_process() override;
  // Drops a running recording without transcribing it; the generation is not touched.
  void cancel_recording();
  // The page command: stops only a running recording.
  void cmd_stop_recording();

  // Stops the recorder and drops what it recorded, leaving the state alone (the process is
  // about to end).
  void discard_recording() override;
  // The key loop over the key monitor's channel, on the calling thread, until no sender of
  // the channel is left.
  void run_key_loop(KeyReceiver events) override;

  // KeyLoopActions; the fallback shortcut's press goes through the same supersede.
  AppState current_state() override { return d_.shared.state.get(); }
  void start_push_to_talk() override { start_recording(AppState::PushToTalk); }
  void latch_hands_free() override;
  void cancel_recording_by_escape() override;
  void supersede() override;
  void cancel_processing() override;

  // Thread bodies, public so tests can run them where they like.
  void process_recording_worker(ProcessingJob job);
  // Watches the recording `recording` (numbered by start_recording) and ends with it, even
  // when a newer recording is already running.
  void recording_watchdog(std::uint64_t recording, std::chrono::steady_clock::time_point started);

 private:
  // Stores `state` only while `pred` holds for the stored value; the event goes out under
  // the same lock, so pages see the changes in the order they were stored.
  bool set_state_if(AppState state, const std::function<bool(AppState)>& pred);
  // stop_and_process for recording `only` when given: a newer recording is left running.
  void stop_recording(std::optional<std::uint64_t> only);
  struct StoppedRecording {
    std::uint64_t generation;  // of the job
    std::uint64_t recording;   // the one stopped
  };
  // A running recording's move to Processing; nothing when no recording (or not recording
  // `only`) runs.
  std::optional<StoppedRecording> begin_processing(std::optional<std::uint64_t> only);
  // The end of recording `recording` gives the output back, unless a newer recording has
  // started since: that one holds the mute now and gives it back at its own end. Decided
  // and queued under the state lock, so mutes and restores queue in the order of the
  // recordings they belong to.
  void release_output(std::uint64_t recording);
  // The worker's return to idle: only while its job is still the newest.
  bool set_idle_if_current(std::uint64_t generation);
  void report_failure(const std::string& text);
  // The state as far as recording `recording` is concerned: Idle once a newer one started.
  AppState state_of_recording(std::uint64_t recording) const;

  DictationDeps d_;
  // The number of the latest recording started; read and written under the state's lock.
  std::uint64_t recording_ = 0;
};

}  // namespace tavrine::app
