/*
 * Turns calls on AudioRecorder into commands that a single worker thread takes from a queue, and
 * returns each answer through a one-shot reply with a time-out. For a recording, the worker starts
 * the input stream, whose callback fills a sample buffer, and an encoder thread that drains this
 * buffer into a file. Stop pauses the stream first, then stops and joins the encoder and hands the
 * file over as a RecordingResult. Recorder, worker, callbacks and encoder share their state
 * through shared_ptrs, because the worker is detached and may outlive the recorder.
 */
#include "audio/recorder.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "audio/runtime_files.h"
#include "base/fs.h"
#include "base/log.h"
#include "i18n/error_codes.h"

namespace tavrine::audio {
namespace {
constexpr auto kLogTarget = "tavrine_lib::recorder";

// A one-shot answer from the worker. The caller may give up waiting; a later answer then
// comes back undelivered, so the worker can undo what nobody is waiting for.
template <class T>
struct Reply {
  // Guards the three fields below. Value and abandonment are decided under this one lock, so an
  // answer is either delivered or known to be unwanted, never both.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool abandoned = false;
  // Set when the sender goes away without answering, so the caller wakes at once instead of
  // sitting out the time-out.
  bool closed = false;
};

// The worker's end of a Reply. It travels inside a command, and destroying it unsent closes the
// reply, so a dropped command cannot leave its caller waiting.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<Reply<T>> reply) : reply_(std::move(reply)) {}
  // The source is marked done, so destroying a moved-from sender does not close the reply that its
  // successor still has to answer.
  ReplySender(ReplySender&& other) noexcept : reply_(std::move(other.reply_)), done_(other.done_) { other.done_ = true; }
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() {
    if (!reply_ || done_) return;
    {
      std::lock_guard lock(reply_->mu);
      reply_->closed = true;
    }
    reply_->cv.notify_all();
  }

  // False when the caller no longer waits; `value` is then dropped here.
  bool send(T value) {
    done_ = true;
    {
      std::lock_guard lock(reply_->mu);
      if (reply_->abandoned) return false;
      reply_->value = std::move(value);
    }
    reply_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Reply<T>> reply_;
  bool done_ = false;
};

// Waits for an answer; nullopt means that the time ran out or the sender closed. The value itself
// is tested after the wait, not the wait's result, so an answer that arrives just at the deadline
// is still taken. Otherwise `abandoned` is set under the same lock, and a later send returns
// false.
template <class T>
std::optional<T> await(Reply<T>& reply, std::chrono::milliseconds timeout) {
  std::unique_lock lock(reply.mu);
  reply.cv.wait_for(lock, timeout, [&] { return reply.value.has_value() || reply.closed; });
  if (!reply.value) {
    reply.abandoned = true;
    return std::nullopt;
  }
  return std::move(reply.value);
}

struct StartCommand {
  std::optional<std::string> device;
  ReplySender<Status> reply;
};
struct StopCommand {
  ReplySender<RecordingResult> reply;
};
struct ShutdownCommand {};
using Command = std::variant<StartCommand, StopCommand, ShutdownCommand>;

}  // namespace

// The command queue between the callers and the worker. Once `worker_gone` is set, send refuses
// new commands, so none can be queued with nobody left to answer it.
struct AudioRecorder::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Command> queue;
  bool worker_gone = false;

  bool send(Command c) {
    {
      std::lock_guard lock(mu);
      if (worker_gone) return false;
      queue.push_back(std::move(c));
    }
    cv.notify_one();
    return true;
  }
  Command receive() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !queue.empty(); });
    Command c = std::move(queue.front());
    queue.pop_front();
    return c;
  }
  // Unanswered commands close their replies, so their callers stop waiting.
  void close() {
    // The commands are swapped into this local and destroyed after the channel lock is released,
    // because their destructors lock and notify the replies.
    std::deque<Command> left;
    {
      std::lock_guard lock(mu);
      worker_gone = true;
      left.swap(queue);
    }
  }
};

namespace {

// One encoder run. The stop flag and wake pair end it; `outcome` is written by the encoder thread
// and must be read only after the join. It stays empty if the encoder never returned a result.
struct EncoderThread {
  Thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<WakePair> wake;
  std::shared_ptr<std::optional<Result<EncodedRecording>>> outcome;
};

// Carries out the commands. Everything below the shared members is touched by the worker thread
// alone and needs no lock; the callbacks hold their own references to the buffer, the levels and
// the error flag.
class Worker {
 public:
  Worker(RecorderOptions options, std::shared_ptr<AudioRecorder::Channel> channel,
         std::shared_ptr<Guarded<Levels>> levels, std::shared_ptr<std::atomic<std::size_t>> samples_16k,
         std::shared_ptr<std::atomic<bool>> encoder_failed)
      : options_(std::move(options)),
        channel_(std::move(channel)),
        levels_(std::move(levels)),
        samples_16k_(std::move(samples_16k)),
        encoder_failed_(std::move(encoder_failed)) {}

  void run() {
    // Closes the channel on every way out of run, so commands still queued behind a Shutdown are
    // released.
    struct Closer {
      AudioRecorder::Channel& c;
      ~Closer() { c.close(); }
    } closer{*channel_};
    for (;;) {
      Command command = channel_->receive();
      if (auto* start = std::get_if<StartCommand>(&command)) {
        Status status = on_start(start->device);
        const bool ok = status.ok();
        // A failed start has left nothing running, so there is something to undo only when `ok` is
        // true. The flag is taken beforehand because the status is moved into send.
        if (!start->reply.send(std::move(status)) && ok) {
          // The caller gave up waiting and believes nothing is recording: do not leave the
          // microphone live behind its back.
          LOG_WARN("Start answered after its caller gave up; stopping that recording");
          if (stream_) (void)stream_->pause();
          discard_encoder();
        }
      } else if (auto* stop = std::get_if<StopCommand>(&command)) {
        // If the caller has given up, send drops the result, and its destructor deletes the file.
        stop->reply.send(on_stop());
      } else {
        on_shutdown();
        return;
      }
    }
  }

 private:
  // Stream, buffer and name describe one open device and are cleared together; can_reuse relies on
  // the name belonging to the stream.
  void drop_stream() {
    stream_.reset();
    buffer_.reset();
    cached_name_.reset();
  }

  // Stops and joins the current encoder run, if any; the caller decides about the outcome.
  std::optional<EncoderThread> take_encoder() {
    std::optional<EncoderThread> run;
    // The swap empties `encoder_` before the join, so the worker no longer holds a current run
    // whatever the outcome.
    run.swap(encoder_);
    if (run) {
      request_stop(*run->stop, *run->wake);
      run->thread.join();
    }
    return run;
  }

  // Ends a run whose recording nobody wants and removes its finished file. A run that failed has
  // no path to remove here.
  void discard_encoder() {
    auto run = take_encoder();
    if (run && *run->outcome && (*run->outcome)->ok()) (void)fs::remove_file((**run->outcome)->path);
  }

  Status start_encoder(std::shared_ptr<SampleBuffer> buffer, std::uint32_t rate) {
    EncoderThread run;
    run.stop = std::make_shared<std::atomic<bool>>(false);
    run.wake = std::make_shared<WakePair>();
    run.outcome = std::make_shared<std::optional<Result<EncodedRecording>>>();
    // Both counters are reset before the thread is spawned; a reset afterwards could wipe out what
    // the new encoder has already reported.
    samples_16k_->store(0);
    encoder_failed_->store(false);
    EncoderRun params{std::move(buffer), rate, run.stop, run.wake, samples_16k_, encoder_failed_};
    auto spawned = options_.spawner->spawn({.name = "opus-encoder"},
                                           [params, settings = options_.encoder, outcome = run.outcome] {
                                             *outcome = streaming_encode(params, settings);
                                           });
    if (!spawned) return Err(spawned.error());
    run.thread = std::move(*spawned);
    encoder_ = std::move(run);
    return {};
  }

  // A named device must match the cached name. Without a name, the current default is looked up
  // each time, so a changed system default leads to a new stream. A fallback is cached under its
  // real name: if "A" was missing and "B" was opened, the next request for "A" does not match and
  // searches again.
  bool can_reuse(const std::optional<std::string>& device) {
    if (!stream_ || !cached_name_) return false;
    if (device) return *device == *cached_name_;
    auto def = options_.input->default_input_device();
    return def && def->name && *def->name == *cached_name_;
  }

  Result<std::unique_ptr<InputStream>> build(const InputDevice& device, const StreamConfig& config,
                                             std::shared_ptr<SampleBuffer> buffer) {
    // The limit given to process_samples is a minute of samples at the device rate: 48000 Hz * 60
    // = 2,880,000.
    const std::size_t cap = static_cast<std::size_t>(config.sample_rate) * AudioRecorder::kBacklogSeconds;
    // `converted` and `mono` live inside the mutable callback, so their storage can be reused from
    // block to block.
    DataCallback on_data = [buffer = std::move(buffer), levels = levels_, channels = config.channels, cap,
                            converted = std::vector<float>(), mono = std::vector<float>()](
                               const SampleBlock& block) mutable {
      process_samples(as_float(block, converted), channels, *buffer, *levels, cap, mono);
    };
    // The callback just records that something went wrong; on_stop acts on it, on the worker
    // thread.
    ErrorCallback on_error = [flag = stream_error_](const std::string& error) {
      LOG_ERROR("Audio stream error: {}", error);
      flag->store(true);
    };
    return options_.input->build_stream(device, config, std::move(on_data), std::move(on_error));
  }

  // Starts a recording on the cached stream if it fits, else on a new one. A cached stream that
  // will not play is dropped and the code falls through to the rebuild. The stream plays before
  // the encoder is spawned; samples captured in between wait in the buffer.
  Status on_start(const std::optional<std::string>& device) {
    levels_->set(Levels{});
    stream_error_->store(false);
    if (encoder_) {
      LOG_WARN("Start received while previous encoder still active; stopping stale encoder");
      discard_encoder();
    }

    if (can_reuse(device)) {
      // Clears samples left from the previous recording before the stream plays again, so they
      // cannot open the new file.
      buffer_->set({});
      if (auto played = stream_->play(); !played) {
        LOG_WARN("Cached stream play failed, rebuilding: {}", played.error());
        drop_stream();
      } else {
        LOG_INFO("Recording started (reused cached stream)");
        if (auto st = start_encoder(buffer_, sample_rate_); !st) {
          LOG_ERROR("Failed to spawn encoder thread: {}", st.error());
          (void)stream_->pause();
          return Err(fmt::format("Failed to spawn encoder thread: {}", st.error()));
        }
        return {};
      }
    }

    // The old stream is gone before the new one is built, so two input streams are never held at
    // once.
    if (stream_) (void)stream_->pause();
    drop_stream();
    auto buffer = std::make_shared<SampleBuffer>();

    std::optional<InputDevice> chosen;
    if (device) {
      chosen = find_input_device(*options_.input, *device);
      if (!chosen) {
        LOG_WARN("Device '{}' not found, using default", *device);
        chosen = options_.input->default_input_device();
      }
    } else {
      chosen = options_.input->default_input_device();
    }
    if (!chosen) {
      LOG_ERROR("No input device available");
      return Err(i18n::err_with_args("error.mic_unavailable"));
    }
    const std::string name = chosen->name.value_or("unknown");
    LOG_INFO("Input device: {}", name);

    auto config = options_.input->default_config(*chosen);
    if (!config) return Err(fmt::format("Input config error: {}", config.error()));
    sample_rate_ = config->sample_rate;
    LOG_INFO("Recording: {}Hz, {}ch, {}", config->sample_rate, config->channels, sample_format_name(config->format));

    // Checked before the stream is built, so an unusable format gives the caller a specific error
    // code.
    if (config->format != SampleFormat::F32 && config->format != SampleFormat::I16 &&
        config->format != SampleFormat::U16)
      return Err(i18n::err_with_args("error.unsupported_audio_format", {sample_format_name(config->format)}));
    auto stream = build(*chosen, *config, buffer);
    if (!stream) return Err(fmt::format("Build stream error: {}", stream.error()));
    if (auto played = (*stream)->play(); !played) return Err(fmt::format("Stream play error: {}", played.error()));

    // The members are set only after play has succeeded. A failure above destroys the local stream
    // and leaves no cached one, so the next start builds afresh.
    stream_ = std::move(*stream);
    buffer_ = buffer;
    cached_name_ = name;
    if (auto st = start_encoder(buffer_, sample_rate_); !st) {
      LOG_ERROR("Failed to spawn encoder thread: {}", st.error());
      (void)stream_->pause();
      drop_stream();
      return Err(fmt::format("Failed to spawn encoder thread: {}", st.error()));
    }
    LOG_INFO("Recording started (new stream, streaming encoder active)");
    return {};
  }

  // Ends the recording and returns its file, or an empty result if no encoder ran or the encode
  // failed.
  RecordingResult on_stop() {
    // Paused before the encoder's final drain, so no sample arrives after it.
    if (stream_) (void)stream_->pause();
    LOG_INFO("Recording stopped");
    if (stream_error_->exchange(false)) {
      LOG_WARN(
          "Audio stream reported errors during this recording (device disconnect?) — audio may be partial; "
          "dropping cached stream");
      // Dropping the stream here does not cut the recording short: the encoder holds its own
      // reference to the buffer and is joined further down. The next start then opens the device
      // anew.
      drop_stream();
    }
    if (!encoder_) {
      LOG_WARN("No encoder thread running at stop");
      return {};
    }
    auto run = take_encoder();
    auto& outcome = *run->outcome;
    if (!outcome) {
      LOG_ERROR("Encoder thread panicked");
      return {};
    }
    if (!outcome->ok()) {
      LOG_ERROR("Encoder error: {}", outcome->error());
      return {};
    }
    EncodedRecording rec = std::move(**outcome);
    LOG_INFO("Streaming encode done: {}, has_speech={}, {:.1f}s", quoted(rec.path.filename()), rec.has_speech,
             rec.duration_secs);
    return RecordingResult(rec.path, rec.duration_secs, rec.has_speech);
  }

  // The stream goes first so that no samples arrive while the encoder finishes; a recording still
  // in progress is deleted.
  void on_shutdown() {
    drop_stream();
    discard_encoder();
    LOG_INFO("Recorder worker shutdown");
  }

  RecorderOptions options_;
  std::shared_ptr<AudioRecorder::Channel> channel_;
  std::shared_ptr<Guarded<Levels>> levels_;
  std::shared_ptr<std::atomic<std::size_t>> samples_16k_;
  std::shared_ptr<std::atomic<bool>> encoder_failed_;

  std::unique_ptr<InputStream> stream_;
  std::shared_ptr<SampleBuffer> buffer_;
  std::optional<std::string> cached_name_;
  std::uint32_t sample_rate_ = 16000;
  std::shared_ptr<std::atomic<bool>> stream_error_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<EncoderThread> encoder_;
};

}  // namespace

RecordingResult::RecordingResult(std::filesystem::path path, double duration_secs, bool has_speech)
    : path_(std::move(path)), duration_secs_(duration_secs), has_speech_(has_speech) {}

// A moved-from optional still counts as holding a value, so exchange empties it. Otherwise both
// objects would claim the file, and the source's destructor could act on it.
RecordingResult::RecordingResult(RecordingResult&& other) noexcept
    : path_(std::exchange(other.path_, std::nullopt)),
      duration_secs_(other.duration_secs_),
      has_speech_(other.has_speech_) {}

// The file held so far is deleted before the new one is taken over. The self-check keeps an object
// from deleting its own file.
RecordingResult& RecordingResult::operator=(RecordingResult&& other) noexcept {
  if (this != &other) {
    remove_file();
    path_ = std::exchange(other.path_, std::nullopt);
    duration_secs_ = other.duration_secs_;
    has_speech_ = other.has_speech_;
  }
  return *this;
}

RecordingResult::~RecordingResult() { remove_file(); }

// Clearing the path makes a second call do nothing. A failed unlink is ignored.
void RecordingResult::remove_file() {
  if (path_) ::unlink(path_->c_str());
  path_.reset();
}

AudioRecorder::AudioRecorder(std::shared_ptr<Channel> channel, std::chrono::milliseconds timeout)
    : channel_(std::move(channel)),
      timeout_(timeout),
      levels_(std::make_shared<Guarded<Levels>>()),
      samples_16k_(std::make_shared<std::atomic<std::size_t>>(0)),
      encoder_failed_(std::make_shared<std::atomic<bool>>(false)) {}

// Builds the recorder first, since the worker shares its levels and counters, then starts the
// worker on a detached thread that keeps the Worker alive through its captured shared_ptr.
Result<std::unique_ptr<AudioRecorder>> AudioRecorder::create(RecorderOptions options) {
  if (!options.input) options.input = system_audio_input();
  auto channel = std::make_shared<Channel>();
  std::unique_ptr<AudioRecorder> recorder(new AudioRecorder(channel, options.reply_timeout));
  // Copied out because `options` is moved into the Worker before the spawner is used.
  Spawner* spawner = options.spawner;
  auto worker = std::make_shared<Worker>(std::move(options), channel, recorder->levels_, recorder->samples_16k_,
                                         recorder->encoder_failed_);
  auto thread = spawner->spawn({.name = "audio-recorder"}, [worker] { worker->run(); });
  if (!thread) return Err(fmt::format("Failed to spawn audio recorder thread: {}", thread.error()));
  thread->detach();
  return recorder;
}

AudioRecorder::~AudioRecorder() { channel_->send(ShutdownCommand{}); }

// The failure flag is cleared before the command is queued, so a watchdog does not see the last
// recording's failure while this start is pending. After a time-out, the worker undoes a start
// that succeeds late.
Status AudioRecorder::start(std::optional<std::string> device) {
  encoder_failed_->store(false);
  auto reply = std::make_shared<Reply<Status>>();
  if (!channel_->send(StartCommand{std::move(device), ReplySender<Status>(reply)})) return Err("Recorder thread dead");
  auto answer = await(*reply, timeout_);
  if (!answer) return Err("Recorder start timed out");
  return std::move(*answer);
}

// An empty result can also mean a time-out; a recording that finishes later is then deleted, not
// kept for the next call.
RecordingResult AudioRecorder::stop() {
  auto reply = std::make_shared<Reply<RecordingResult>>();
  if (!channel_->send(StopCommand{ReplySender<RecordingResult>(reply)})) return {};
  auto answer = await(*reply, timeout_);
  if (!answer) return {};
  return std::move(*answer);
}

Levels AudioRecorder::get_levels() const { return levels_->get(); }

std::vector<std::string> AudioRecorder::list_input_devices() { return list_input_devices(*system_audio_input()); }

// A failed enumeration gives an empty list, and devices without a name are left out because start
// selects by name.
std::vector<std::string> AudioRecorder::list_input_devices(AudioInput& input) {
  std::vector<std::string> names;
  auto devices = input.input_devices();
  if (!devices) return names;
  for (auto& d : *devices)
    if (d.name) names.push_back(std::move(*d.name));
  return names;
}

}  // namespace tavrine::audio
