// Audio input over PulseAudio (or PipeWire's PulseAudio server): the asynchronous API on a
// threaded main loop. Sources are the devices (monitors of outputs excluded); the name shown
// is the source's description. Streams capture float32 at the source's own rate and channel
// count in 10 ms fragments, start corked, and may not be moved to another source, so a
// vanished microphone fails its stream instead of silently recording something else.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "audio/audio_input.h"
#include "base/log.h"

namespace tavrine::audio {
namespace {
constexpr auto kLogTarget = "tavrine_lib::recorder";
// Limits only the wait in open(). It is enforced with a timer event because
// pa_threaded_mainloop_wait itself takes no timeout.
constexpr pa_usec_t kConnectTimeout = 3 * PA_USEC_PER_SEC;

// Holds the main loop's lock for a scope. pa_threaded_mainloop_wait gives the lock up while it
// blocks, which is when the callbacks get to run. Not for use inside a callback: those run on the
// loop's thread, which already holds the lock.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server, shared by the backend and every stream built on it.
class PulseConnection {
 public:
  ~PulseConnection() { close(); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  std::string last_error() const { return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected"; }

  // Needs a successful open(), as loop_ and context_ are null otherwise; connected() stores no
  // other connection.
  bool ready() const {
    Locked lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // Connects to the server. Call once, without the lock.
  Status open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return Err("cannot create the PulseAudio main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tavrine");
    if (!context_) {
      close();
      return Err("cannot create a PulseAudio context");
    }
    // The loop's thread is not running yet, so no lock is needed up to the start below.
    pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // Read before close(), which drops the context; afterwards last_error() could only say "not
      // connected".
      std::string why = last_error();
      close();
      return Err(why);
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      close();
      return Err("cannot start the PulseAudio main loop");
    }
    pa_threaded_mainloop_lock(loop_);
    timed_out_ = false;
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeout, &PulseConnection::on_timer, this);
    pa_context_state_t state;
    // The state is checked before the first wait, since the context may have settled before the
    // lock was taken. Any signal can end a wait, so each round reads the state again.
    for (;;) {
      state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || timed_out_) break;
      pa_threaded_mainloop_wait(loop_);
    }
    // Freed under the lock, so on_timer cannot fire once open() has moved on.
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // READY is tested first, so a connection that became ready just as the timer fired still
    // counts as a success.
    std::string why = state == PA_CONTEXT_READY ? "" : timed_out_ ? "connection timed out" : last_error();
    // Must be released before close(): stopping the loop joins its thread, and that thread needs
    // the lock to finish.
    pa_threaded_mainloop_unlock(loop_);
    if (!why.empty()) {
      close();
      return Err(why);
    }
    return {};
  }

  // Runs `op` (started under the lock) to completion. Call with the lock held.
  void wait(pa_operation* op) {
    // A null operation means the request was never started. The caller's result then keeps its
    // initial value, which it must be able to tell from an answer. The same holds when the
    // connection drops: the operation is cancelled and the signal from on_state ends the wait.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

 private:
  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
  }
  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    c->timed_out_ = true;
    pa_threaded_mainloop_signal(c->loop_, 0);
  }

  // Stops the loop first, so no callback runs while the context is taken down, and frees it last,
  // because the context uses its API. Call without the lock and not from the loop's thread. The
  // pointers are cleared so that the destructor can run it again after a failed open().
  void close() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool timed_out_ = false;
};

// A copy of what the server reports about a source, as the strings in pa_source_info last only for
// the callback. The name serves as the device id.
struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec spec{};
};

// One recording stream. on_read and on_state run on the loop's thread with its lock held and call
// on_data_ and on_error_ from there. Those callbacks must therefore not play, pause or destroy the
// stream, and a slow one holds up everything else on the connection.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseConnection> conn, DataCallback on_data, ErrorCallback on_error)
      : conn_(std::move(conn)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseInputStream() override {
    if (!stream_) return;
    // Detaching the callbacks under the lock means none can reach this object afterwards, and the
    // disconnect is not reported as an error. The lock is released before conn_ goes, which
    // matters when this is the last reference and the connection closes with it.
    Locked lock(conn_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Status connect(const InputDevice& device, const StreamConfig& config) {
    Locked lock(conn_->loop());
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    stream_ = pa_stream_new(conn_->context(), "tavrine recording", &spec, nullptr);
    if (!stream_) return Err(conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 10 ms at 48000 Hz stereo is 480 frames of 8 bytes, so 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, device.id.c_str(), &attr, flags) < 0) return Err(conn_->last_error());
    // on_state signals on each state change. A failure in this phase is returned from here and not
    // sent to on_error_, since ready_seen_ is still false.
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return Err(conn_->last_error());
      pa_threaded_mainloop_wait(conn_->loop());
    }
  }

  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

 private:
  Status cork(bool corked) {
    Locked lock(conn_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(fmt::format("stream is not ready: {}", conn_->last_error()));
    // -1 stands for no answer, 0 for refused and 1 for done. Resetting it keeps an earlier success
    // from being taken for this request's result.
    success_ = -1;
    conn_->wait(pa_stream_cork(stream_, corked ? 1 : 0, &PulseInputStream::on_success, this));
    if (success_ != 1) return Err(conn_->last_error());
    return {};
  }

  static void on_success(pa_stream*, int ok, void* self) {
    auto* s = static_cast<PulseInputStream*>(self);
    s->success_ = ok ? 1 : 0;
    pa_threaded_mainloop_signal(s->conn_->loop(), 0);
  }

  static void on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseInputStream*>(self);
    auto state = pa_stream_get_state(stream);
    // Reports only the loss of a stream that had been ready, and only once.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && s->ready_seen_ && !s->error_reported_) {
      s->error_reported_ = true;
      s->on_error_(fmt::format("the input stream ended: {}", s->conn_->last_error()));
    }
    if (state == PA_STREAM_READY) s->ready_seen_ = true;
    pa_threaded_mainloop_signal(s->conn_->loop(), 0);
  }

  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* s = static_cast<PulseInputStream*>(self);
    // One call may cover several fragments, so it reads until the buffer is empty. An empty peek
    // must not be followed by a drop.
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // The samples are interleaved and belong to the server library until the drop, so the
      // callback must copy what it keeps. 3840 bytes make 960 floats, or 480 stereo frames.
      if (data) s->on_data_(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
      pa_stream_drop(stream);  // also skips holes (data null, bytes > 0)
    }
  }

  std::shared_ptr<PulseConnection> conn_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  int success_ = -1;
  bool ready_seen_ = false;
  bool error_reported_ = false;
};

// Connects on first use and reconnects when the connection is lost. Public methods hold mu_ for
// the whole request, so requests run one at a time; mu_ is taken before the loop's lock.
class PulseAudioInput final : public AudioInput {
 public:
  Result<std::vector<InputDevice>> input_devices() override {
    // list_sources takes mu_ itself, so it must not be held here.
    auto sources = list_sources();
    if (!sources) return Err(sources.error());
    std::vector<InputDevice> out;
    for (auto& s : *sources)
      if (!s.monitor) out.push_back({s.name, s.description});
    return out;
  }

  std::optional<InputDevice> default_input_device() override {
    std::lock_guard guard(mu_);
    if (!connected()) return std::nullopt;
    std::string name;
    {
      Locked lock(conn_->loop());
      struct Ctx {
        PulseConnection* conn;
        std::string* name;
      } ctx{conn_.get(), &name};
      // ctx lives on this stack frame. wait() returns only when the operation is over, so the
      // callback cannot run after ctx is gone.
      conn_->wait(pa_context_get_server_info(
          conn_->context(),
          [](pa_context*, const pa_server_info* info, void* p) {
            auto* c = static_cast<Ctx*>(p);
            if (info && info->default_source_name) *c->name = info->default_source_name;
            pa_threaded_mainloop_signal(c->conn->loop(), 0);
          },
          &ctx));
    }
    // Empty when the server names no default and also when the request failed.
    if (name.empty()) return std::nullopt;
    auto source = source_by_name_locked(name);
    // With no microphone the server falls back to an output's monitor; that is no microphone.
    if (!source || source->monitor) return std::nullopt;
    return InputDevice{source->name, source->description};
  }

  Result<StreamConfig> default_config(const InputDevice& device) override {
    std::lock_guard guard(mu_);
    if (auto st = connected(); !st) return Err(st.error());
    auto source = source_by_name_locked(device.id);
    if (!source) return Err(fmt::format("no source named {}", device.id));
    StreamConfig config;
    config.sample_rate = source->spec.rate;
    config.channels = source->spec.channels;
    config.format = SampleFormat::F32;  // the server converts whatever the device delivers
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_stream(const InputDevice& device, const StreamConfig& config,
                                                    DataCallback on_data, ErrorCallback on_error) override {
    // connect() requests float32 whatever the configuration says, so another format would mislabel
    // the data.
    if (config.format != SampleFormat::F32) return Err("only float32 capture is supported");
    std::lock_guard guard(mu_);
    if (auto st = connected(); !st) return Err(st.error());
    auto stream = std::make_unique<PulseInputStream>(conn_, std::move(on_data), std::move(on_error));
    // On failure the destructor of the local stream disconnects and releases whatever connect()
    // had set up.
    if (auto st = stream->connect(device, config); !st) return Err(st.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  Result<std::vector<SourceInfo>> list_sources() {
    std::lock_guard guard(mu_);
    if (auto st = connected(); !st) return Err(st.error());
    return collect(nullptr);
  }

  std::optional<SourceInfo> source_by_name_locked(const std::string& name) {
    auto all = collect(&name);
    // A failed query and an unknown name both come back as no source.
    if (!all || all->empty()) return std::nullopt;
    return all->front();
  }

  // All sources, or the one named; call with mu_ held and connected.
  Result<std::vector<SourceInfo>> collect(const std::string* only) {
    struct Ctx {
      PulseConnection* conn;
      std::vector<SourceInfo> out;
    } ctx{conn_.get(), {}};
    // Called once per source with eol 0, then a last time with eol nonzero and no info, which is
    // what wakes the waiter. An unknown name brings only the last call, so the result is an empty
    // list, not an error.
    auto cb = [](pa_context*, const pa_source_info* info, int eol, void* p) {
      auto* c = static_cast<Ctx*>(p);
      if (eol == 0 && info) {
        SourceInfo s;
        s.name = info->name ? info->name : "";
        if (info->description) s.description = info->description;
        // A real input belongs to no sink and has the invalid index here.
        s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        s.spec = info->sample_spec;
        c->out.push_back(std::move(s));
      }
      if (eol != 0) pa_threaded_mainloop_signal(c->conn->loop(), 0);
    };
    Locked lock(conn_->loop());
    pa_operation* op = only ? pa_context_get_source_info_by_name(conn_->context(), only->c_str(), cb, &ctx)
                            : pa_context_get_source_info_list(conn_->context(), cb, &ctx);
    if (!op) return Err(conn_->last_error());
    conn_->wait(op);
    return std::move(ctx.out);
  }

  // A connection that went away is replaced, never reused: streams built on it keep it
  // alive until they are closed.
  Status connected() {
    // Call with mu_ held, which guards conn_.
    if (conn_ && conn_->ready()) return {};
    auto conn = std::make_shared<PulseConnection>();
    // conn_ is replaced only after a successful open, so after a failure the next request tries
    // again. Each try can block for up to kConnectTimeout.
    if (auto st = conn->open(); !st) return st;
    conn_ = std::move(conn);
    return {};
  }

  std::mutex mu_;
  std::shared_ptr<PulseConnection> conn_;
};

}  // namespace

std::shared_ptr<AudioInput> system_audio_input() { return std::make_shared<PulseAudioInput>(); }

}  // namespace tavrine::audio
