/*
 * Carries a dictation from the start of recording to the pasted text. Starting stores the mode,
 * starts the recorder and spawns a watchdog thread; stopping switches to Processing and hands the
 * take to a spawned worker, which transcribes it, injects the text, records it and goes back to
 * idle. These threads meet in the shared state, whose lock also guards recording_, the number of
 * the newest recording. A second counter, the shared generation, tells a worker whether its result
 * is still wanted: superseding or cancelling moves it on, and the worker then leaves the state
 * alone.
 */
#include "app/dictation.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "account/config.h"
#include "account/session.h"
#include "account/transcript_log.h"
#include "app/events.h"
#include "app/watchdog.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "i18n/error_codes.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

// An hour of 24 kbit/s Opus is about 11 MB; anything far beyond that is not our recording.
constexpr std::size_t kMaxRecordingBytes = 64u * 1024 * 1024;

std::string quoted(const std::filesystem::path& path) { return fmt::format("\"{}\"", path.string()); }

std::string debug_path(const std::optional<std::filesystem::path>& path) {
  return path ? fmt::format("Some({})", quoted(*path)) : std::string("None");
}

// The first `count` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, std::size_t count) {
  // pos advances by whole scalars, so the cut never lands inside a multi-byte character; a text
  // shorter than count comes back whole.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) utf8::next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

// The shortest text that reads back as the same float, so 0.3f travels as 0.3. Never through
// stod: under a decimal-comma locale it reads "0.3" as 0 and the waveform goes flat.
nlohmann::json levels_json(const Levels& levels) {
  nlohmann::json array = nlohmann::json::array();
  for (float level : levels) array.push_back(numbers::widen_shortest(level));
  return array;
}

// Searches anywhere in the text, so the "blocked:" prefix may stay on:
// "blocked:DAILY_LIMIT_REACHED" gives "error.daily_limit". A reason that matches neither name
// falls through to the upgrade message.
std::string blocked_code(std::string_view blocked) {
  if (blocked.find("DAILY_LIMIT_REACHED") != std::string_view::npos) return "error.daily_limit";
  if (blocked.find("ACCOUNT_SUSPENDED") != std::string_view::npos) return "error.account_suspended";
  return "error.upgrade_to_pro";
}

}  // namespace

void DictationMachine::set_state(AppState state) {
  // The event is emitted inside the update, so the page hears of the states in the order in which
  // they are stored.
  d_.shared.state.update([&](AppState& stored) {
    d_.ui.emit(events::kStateChange, std::string(event_name(state)));
    stored = state;
  });
}

// Test and store are one step under the state lock. When pred refuses, nothing is stored or
// emitted, and callers use the false result to leave the pill alone as well.
bool DictationMachine::set_state_if(AppState state, const std::function<bool(AppState)>& pred) {
  return d_.shared.state.update([&](AppState& stored) {
    if (!pred(stored)) return false;
    d_.ui.emit(events::kStateChange, std::string(event_name(state)));
    stored = state;
    return true;
  });
}

bool DictationMachine::set_idle_if_current(std::uint64_t generation) {
  // Checked under the state lock: a newer dictation moves the generation on before it
  // stores its own state, so it can never be sent back to idle by an older worker.
  return set_state_if(AppState::Idle, [&](AppState) { return d_.shared.generation.is_current(generation); });
}

// Only tells the user; the state stays as it is, so each caller has to bring it back to idle
// itself.
void DictationMachine::report_failure(const std::string& text) {
  d_.shared.activity_log.push(kLevelError, text, std::nullopt, d_.clock);
  d_.ui.emit(events::kProcessingError, text);
}

DictationMachine::StartOutcome DictationMachine::start_recording(AppState mode) {
  const AppState current = d_.shared.state.get();
  if (is_recording(current)) {
    LOG_WARN("Already recording ({}), ignoring duplicate start_recording", variant_name(current));
    return StartOutcome::AlreadyRecording;
  }
  // Tested before anything is changed: NoToken leaves the state as it was found, which supersede()
  // has to allow for.
  if (!session::load_token()) {
    LOG_WARN("Not authenticated — surfacing login instead of recording");
    d_.shared.activity_log.push(kLevelError, i18n::err_with_args("dashboard.account.please_log_in"), std::nullopt,
                                d_.clock);
    d_.ui.surface_login();
    return StartOutcome::NoToken;
  }
  const bool mute = config::load_config().behavior.mute_on_recording;
  // The number goes up in the same step that stores the mode, so whoever holds the lock sees a
  // matching pair. If recording_ was 4, this recording keeps 5 and later compares it to learn
  // whether it is still the newest.
  const std::uint64_t recording = d_.shared.state.update([&](AppState& stored) {
    d_.ui.emit(events::kStateChange, std::string(event_name(mode)));
    stored = mode;
    return ++recording_;
  });
  d_.ui.resize_pill(mode);
  auto started = d_.recorder.start(d_.shared.selected_device.get());
  if (!started.ok()) {
    LOG_ERROR("Start recording: {}", started.error());
    // The pill shows the error and shrinks itself when the user dismisses it.
    report_failure(i18n::wrap_failure("error.recording_failed", started.error()));
    // The mode was stored before the recorder was started, so a failed start has to take it back.
    set_state(AppState::Idle);
    // A stop still running when this start began left the output to this recording.
    release_output(recording);
    return StartOutcome::RecorderFailed;
  }
  if (mute) {
    // Dropped when this recording was already stopped or cancelled: its restore is queued.
    d_.shared.state.read([&](AppState stored) {
      if (recording == recording_ && is_recording(stored)) d_.output.mute();
    });
  }
  LOG_INFO("Recording started ({})", variant_name(mode));
  const auto started_at = d_.clock.now();
  // The watchdog gets the recording's number and not just the state, so it can tell its own
  // recording from a later one. A failed spawn is only logged and the recording goes on.
  auto watchdog =
      d_.spawner.spawn({}, [this, recording, started_at] { recording_watchdog(recording, started_at); });
  if (!watchdog.ok()) LOG_ERROR("Failed to spawn the recording watchdog: {}", watchdog.error());
  return StartOutcome::Started;
}

// Without a number, whichever recording is running is stopped; with one, only that recording. A
// watchdog of recording 5 that arrives when 6 is running gets nothing back and 6 continues. The
// result pairs the new generation, for the worker, with the recording's number, for releasing the
// output.
auto DictationMachine::begin_processing(std::optional<std::uint64_t> only) -> std::optional<StoppedRecording> {
  return d_.shared.state.update([&](AppState& stored) -> std::optional<StoppedRecording> {
    if (!is_recording(stored) || (only && *only != recording_)) return std::nullopt;
    d_.ui.emit(events::kStateChange, std::string(event_name(AppState::Processing)));
    stored = AppState::Processing;
    return StoppedRecording{d_.shared.generation.advance(), recording_};
  });
}

void DictationMachine::release_output(std::uint64_t recording) {
  d_.shared.state.read([&](AppState) {
    // If recording 6 began while the stop of 5 was still blocking, 5 must not unmute the output
    // under it; 6 restores it when it ends itself.
    if (recording == recording_) d_.output.restore();
  });
}

void DictationMachine::stop_and_process() { stop_recording(std::nullopt); }

void DictationMachine::stop_recording(std::optional<std::uint64_t> only) {
  // Check and set in one step: of two stops of one recording (a release meeting the
  // watchdog's stop) only the first goes on; the second would void the real dictation.
  // The generation moves on in that same step, so a press that finds Processing while the
  // recorder's stop below still blocks supersedes this very take.
  const auto processing = begin_processing(only);
  if (!processing) {
    LOG_DEBUG("Stop ignored: no recording is running");
    return;
  }
  const std::uint64_t generation = processing->generation;
  d_.ui.resize_pill(AppState::Processing);
  const auto stop_started = d_.clock.now();
  // Runs outside the state lock because it can block, so the state may have changed by the time it
  // returns. Its duration is reported as the encode time.
  RecordingResult recording = d_.recorder.stop();
  const std::uint64_t encode_ms = duration_ms(d_.clock.now() - stop_started);
  LOG_INFO("Stopped: path={}, {:.1f}s, has_speech={} (stop flush: {}ms)", debug_path(recording.path()),
           recording.duration_secs(), recording.has_speech(), encode_ms);
  // Comes only after the recorder has stopped, so that sound coming back cannot land in this take.
  release_output(processing->recording);
  // Shared with the worker's lambda so that the job is still reachable here when the spawn fails.
  // Once the spawn succeeds the worker moves out of it, and this function must not touch it again.
  auto job = std::make_shared<ProcessingJob>(
      ProcessingJob{std::move(recording), encode_ms, generation, config::load_config().behavior.language});
  auto worker = d_.spawner.spawn({}, [this, job] { process_recording_worker(std::move(*job)); });
  if (!worker.ok()) {
    LOG_ERROR("Failed to spawn the processing worker: {}", worker.error());
    // Replacing the result with an empty one drops the recording and its file, as no worker will
    // do it.
    job->recording = RecordingResult();
    report_failure(i18n::err_with_args("error.recording_failed"));
    set_idle_if_current(generation);
  }
}

void DictationMachine::cancel_recording() {
  // Only a recording that is still running: a stop that got there first keeps its dictation.
  const auto cancelled = d_.shared.state.update([&](AppState& stored) -> std::optional<std::uint64_t> {
    if (!is_recording(stored)) return std::nullopt;
    d_.ui.emit(events::kStateChange, std::string(event_name(AppState::Idle)));
    stored = AppState::Idle;
    // The number is taken under the lock, so the release below concerns the recording that was
    // cancelled even if another starts while the recorder is stopping.
    return recording_;
  });
  if (!cancelled) return;
  d_.ui.resize_pill(AppState::Idle);
  { RecordingResult dropped = d_.recorder.stop(); }
  release_output(*cancelled);
  LOG_INFO("Recording cancelled");
}

void DictationMachine::cmd_stop_recording() {
  // This check is only a first filter; begin_processing tests the state again under the lock and
  // has the final word.
  if (is_recording(d_.shared.state.get())) stop_and_process();
}

void DictationMachine::discard_recording() {
  // The recording goes when this local leaves scope. State, pill and output mute are left
  // untouched.
  RecordingResult dropped = d_.recorder.stop();
}

void DictationMachine::run_key_loop(KeyReceiver events) {
  ChannelKeyEvents source(events, d_.clock);
  run_key_event_loop(source, *this, d_.clock);
}

void DictationMachine::latch_hands_free() {
  // Only a push-to-talk recording can be latched; if it was stopped in the meantime nothing
  // happens. The recording keeps its number, so its watchdog and time limit carry on unchanged.
  if (!set_state_if(AppState::HandsFree, [](AppState s) { return s == AppState::PushToTalk; })) return;
  LOG_INFO("Double-tap: hands-free recording latched");
  d_.ui.resize_pill(AppState::HandsFree);
}

void DictationMachine::cancel_recording_by_escape() {
  LOG_INFO("Recording cancelled by Escape");
  cancel_recording();
}

void DictationMachine::supersede() {
  LOG_INFO("Superseding in-flight processing with new recording");
  // Moved on before the new start, so the old worker's checks fail from here on and it can neither
  // paste a late result nor reset the new recording's state.
  d_.shared.generation.advance();
  // A recorder failure needs no handling here, since start_recording has already gone back to idle
  // in that case.
  if (start_recording(AppState::PushToTalk) == StartOutcome::NoToken) {
    // The superseded worker will leave the state alone, so nothing else would end this
    // processing: go back to idle.
    if (set_state_if(AppState::Idle, [](AppState s) { return s == AppState::Processing; })) {
      d_.ui.resize_pill(AppState::Idle);
    }
  }
}

void DictationMachine::cancel_processing() {
  LOG_INFO("Processing cancelled by Escape");
  // Must precede the change to Idle: otherwise a worker finishing in between would still count as
  // current and paste text the user has just cancelled.
  d_.shared.generation.advance();
  set_state(AppState::Idle);
  d_.ui.resize_pill(AppState::Idle);
}

void DictationMachine::process_recording_worker(ProcessingJob job) {
  auto& activity = d_.shared.activity_log;
  // Asked afresh at each use, because the generation can move on while the transcription call is
  // waiting.
  const auto current = [&] { return d_.shared.generation.is_current(job.generation); };

  if (d_.take_vad_notice) {
    // The notice only goes to the activity log; the dictation itself continues.
    if (auto notice = d_.take_vad_notice()) {
      activity.push(kLevelError, i18n::err_with_args("error.vad_unavailable", {*notice}), std::nullopt, d_.clock);
    }
  }

  if (!job.recording.path()) {
    report_failure(i18n::err_with_args("error.recording_failed"));
    set_idle_if_current(job.generation);
    return;
  }
  // A copy, because job.recording is emptied below while the path is still needed for reading and
  // for the log.
  const std::filesystem::path path = *job.recording.path();

  if (!job.recording.has_speech()) {
    LOG_INFO("VAD: no speech, skipping STT");
    job.recording = RecordingResult();
    // Nothing was sent, so the total equals the encode time: a 40 ms flush is logged as 40, 40, 0,
    // 0.
    activity.push(kLevelInfo, "(empty)", LatencyInfo{job.encode_ms, job.encode_ms, 0, 0, {}, {}}, d_.clock);
    // The pill shrinks only if idle was really stored; otherwise it already belongs to a newer
    // dictation.
    if (set_idle_if_current(job.generation)) d_.ui.resize_pill(AppState::Idle);
    return;
  }

  auto audio = fs::read_file(path, kMaxRecordingBytes);
  // Has to be read before the next line empties the recording.
  const double duration_secs = job.recording.duration_secs();
  job.recording = RecordingResult();  // the file goes whether or not it could be read
  if (!audio.ok()) {
    LOG_ERROR("Failed to read encoded OGG {}: {}", quoted(path), audio.error());
    report_failure(i18n::err_with_args("error.recording_failed"));
    set_idle_if_current(job.generation);
    return;
  }

  const auto api_started = d_.clock.now();
  auto outcome = process_recording_precompressed(d_.transcriber, std::move(*audio), duration_secs);
  const std::uint64_t api_ms = duration_ms(d_.clock.now() - api_started);

  if (!outcome.ok()) {
    // A superseded dictation fails silently, so its error does not appear over the newer one.
    if (!current()) return;
    const std::string& error = outcome.error();
    LOG_ERROR("Processing error: {}", error);
    // Errors are told apart by their text: an exact match means an expired session, the "blocked:"
    // prefix a refusal by the server, and the rest is shown as it came.
    if (error == i18n::err_with_args("error.session_expired")) {
      LOG_INFO("Session expired detected in transcribe, surfacing login");
      d_.ui.surface_login();
      report_failure(error);
    } else if (error.starts_with("blocked:")) {
      LOG_INFO("Blocked by server ({}), re-checking session to update UI", error);
      d_.ui.recheck_session_after_block();
      report_failure(i18n::err_with_args(blocked_code(error)));
    } else {
      report_failure(error);
    }
    set_idle_if_current(job.generation);
    return;
  }

  // The outcome has two layers: an error was handled above, and success without a value means
  // there was no text to paste.
  if (!outcome->has_value()) {
    if (!current()) return;
    LOG_INFO("Done (empty)");
    activity.push(kLevelInfo, "(empty)", LatencyInfo{job.encode_ms + api_ms, job.encode_ms, api_ms, 0, {}, {}},
                  d_.clock);
    if (set_idle_if_current(job.generation)) d_.ui.resize_pill(AppState::Idle);
    return;
  }

  Transcript transcript = std::move(**outcome);
  // The last check before the text is injected, so a result overtaken during the transcription is
  // not typed into the user's window.
  if (!current()) {
    LOG_INFO("Processing superseded, discarding result");
    activity.push(kLevelInfo, "(cancelled)", std::nullopt, d_.clock);
    return;
  }
  LOG_INFO("Done: {}", transcript.text);

  const auto inject_started = d_.clock.now();
  auto injected = d_.inject_text(transcript.text);
  // On failure the worker leaves before the steps below, so the text enters neither the transcript
  // log nor the history.
  if (!injected.ok()) {
    LOG_ERROR("Inject error: {}", injected.error());
    report_failure(i18n::wrap_failure("error.paste_failed", injected.error()));
    set_idle_if_current(job.generation);
    return;
  }
  const std::uint64_t inject_ms = duration_ms(d_.clock.now() - inject_started);
  // The sum of the three measured phases, not the time since the key was released: 120 + 800 + 30
  // gives 950 ms, and reading the file is not counted.
  const std::uint64_t total_ms = job.encode_ms + api_ms + inject_ms;
  const std::string model = transcript.diagnostics.stt_model.value_or("unknown");
  LOG_INFO("Latency: total={}ms (encode={}ms, api={}ms, inject={}ms) model={}", total_ms, job.encode_ms, api_ms,
           inject_ms, model);
  activity.push(kLevelInfo, transcript.text,
                LatencyInfo{total_ms, job.encode_ms, api_ms, inject_ms, model, transcript.diagnostics}, d_.clock);
  d_.ui.emit(events::kClipboardSet, first_chars(transcript.text, 20));
  transcript_log::append_entry(TranscriptEntry{
      transcript_log::now_ms(d_.clock), job.language, model, transcript.text, total_ms,
      transcript.diagnostics.stt_latency_ms});
  d_.shared.history.add(transcript.text);

  // A new dictation may begin during this pause, which is why the return to idle is conditional
  // again.
  d_.sleeper.sleep_for(kIdleAfterPaste);
  if (set_idle_if_current(job.generation)) d_.ui.resize_pill(AppState::Idle);
}

AppState DictationMachine::state_of_recording(std::uint64_t recording) const {
  // A recording that is no longer the newest counts as Idle, so the watchdog of 5 never mistakes
  // the state of 6 for its own.
  return d_.shared.state.read([&](AppState stored) { return recording == recording_ ? stored : AppState::Idle; });
}

void DictationMachine::recording_watchdog(std::uint64_t recording, std::chrono::steady_clock::time_point started) {
  for (;;) {
    const AppState state = state_of_recording(recording);
    // Both the samples received and the elapsed time are passed, so the length limit still applies
    // when the audio data stops arriving.
    const auto verdict = watchdog_verdict(state, d_.recorder.encoder_failed(), d_.recorder.samples_16k(),
                                          d_.clock.now() - started);
    switch (verdict) {
      case WatchdogVerdict::End:
        return;
      case WatchdogVerdict::EncoderFailed:
        LOG_ERROR("Live encoder died mid-recording — stopping session");
        // The number limits the stop to this recording, should the user have stopped it and
        // started another since the verdict.
        stop_recording(recording);
        return;
      case WatchdogVerdict::DataClock:
      case WatchdogVerdict::WallClock:
        LOG_INFO("Max recording duration reached ({}s, {}), auto-stopping", static_cast<int>(kMaxRecordingSeconds),
                 verdict == WatchdogVerdict::DataClock ? "data clock" : "wall-clock backstop");
        stop_recording(recording);
        return;
      case WatchdogVerdict::Continue:
        // The same tick feeds the page's waveform, so kWatchdogTick sets its refresh rate as well
        // as how late a limit can be noticed.
        d_.ui.emit(events::kWaveformData, levels_json(d_.recorder.get_levels()));
        d_.sleeper.sleep_for(kWatchdogTick);
        break;
    }
  }
}

}  // namespace tavrine::app
