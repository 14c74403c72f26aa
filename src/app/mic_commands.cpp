/*
 * Runs the microphone level test and the short capture that is returned to the page as base64 WAV
 * text. Each runs on a thread of its own that owns its stream and sends levels until the current
 * run number differs from the one it was given; starting or stopping just changes that number.
 * Capture starts and stops also pass through one serial queue, where their waits for the old
 * thread delay neither the caller nor overlap each other.
 */
#include "app/mic_commands.h"

#include <fmt/format.h>

#include <chrono>

#include "app/events.h"
#include "base/log.h"
#include "base/numbers.h"
#include "i18n/error_codes.h"
#include "platform/serial_executor.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

using Value = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Also the longest sleep before a thread notices that its run is over, which is why both waits
// below are longer than this.
constexpr milliseconds kLevelPeriod{50};
// A thread looks at its run once per period, so after these it has released its stream.
constexpr milliseconds kStartWait{80};
constexpr milliseconds kStopWait{100};

// Reads the number alone under the guard, without copying the samples.
std::uint64_t current_run(const Guarded<audio::CaptureBuffer>& capture) {
  return capture.read([](const audio::CaptureBuffer& b) { return b.run; });
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. The integer
  // division has to come before the multiplication.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit value, cut into four 6-bit indexes: 4D 61 6E becomes 19, 22, 5,
    // 46, which is "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over are filled with zero bits and padded to four characters: 4D gives
  // "TQ==", 4D 61 gives "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

MicCommands::MicCommands(MicDeps deps) : deps_(std::move(deps)) {}

void MicCommands::emit_level(float level) const {
  if (deps_.emit) deps_.emit(events::kMicTestLevel, Value(numbers::widen_shortest(level)));
}

Status MicCommands::start_test(const std::optional<std::string>& device) {
  // Raising the number ends a test already running, even if the spawn below fails.
  const std::uint64_t run = ++*test_.run;
  test_.level->set(0.0f);
  // The thread shares ownership of this object, which must therefore be held by a `shared_ptr`.
  auto thread = deps_.spawner->spawn({"mic-test"}, [self = shared_from_this(), run, device] {
    self->run_test(run, device);
  });
  if (!thread.ok()) return Err(fmt::format("Spawn mic test thread: {}", thread.error()));
  return {};
}

// With run 4 going, this makes the number 5 and thread 4 leaves its loop at the next check. It
// does not wait for that, and with no test running it has no further effect.
void MicCommands::stop_test() { ++*test_.run; }

void MicCommands::run_test(std::uint64_t run, std::optional<std::string> device) {
  auto stream = audio::start_mic_test(*deps_.input, device, test_.level);
  if (!stream.ok()) {
    // The start does not wait for the device to open, so this failure reaches the log and not the
    // command's answer.
    LOG_ERROR("Mic test start error: {}", stream.error());
    return;
  }
  while (test_.run->load() == run) {
    emit_level(test_.level->get());
    deps_.sleeper->sleep_for(kLevelPeriod);
  }
  stream->reset();
  LOG_INFO("Mic test stopped");
}

void MicCommands::start_capture(std::optional<std::string> device, Answer answer) {
  deps_.post([self = shared_from_this(), device = std::move(device), answer = std::move(answer)] {
    // A new run first: the running thread and its stream stop filling the buffer at once,
    // and the wait lets that thread release its device before the next opens it.
    const std::uint64_t run = audio::begin_capture_run(*self->capture_.capture);
    self->deps_.sleeper->sleep_for(kStartWait);
    // Set after the wait, so the previous stream's last level does not overwrite the zero.
    self->capture_.level->set(0.0f);
    auto thread = self->deps_.spawner->spawn({"mic-capture"}, [self, run, device] { self->run_capture(run, device); });
    if (!thread.ok()) {
      answer(Err(fmt::format("Spawn mic capture thread: {}", thread.error())));
      return;
    }
    answer(Value(nullptr));
  });
}

void MicCommands::run_capture(std::uint64_t run, std::optional<std::string> device) {
  // The stream gets the run number too, which ties what it stores to this run.
  auto stream = audio::start_mic_capture(*deps_.input, device, capture_.level, capture_.capture, run);
  if (!stream.ok()) {
    LOG_ERROR("Mic capture start error: {}", stream.error());
    return;
  }
  while (current_run(*capture_.capture) == run) {
    deps_.sleeper->sleep_for(kLevelPeriod);
    // Sent after the sleep, so the first level has had one period to build up; one more may go out
    // after the run has ended.
    emit_level(capture_.level->get());
  }
  // A failed pause is only logged, because the stream is released next in either case.
  if (auto paused = (*stream)->pause(); !paused.ok()) LOG_WARN("Mic capture pause error: {}", paused.error());
  stream->reset();
  LOG_INFO("Mic capture stopped");
}

void MicCommands::stop_capture(Answer answer) {
  deps_.post([self = shared_from_this(), answer = std::move(answer)] {
    // Ending the run freezes the buffer: what arrives after the click is not the user's take.
    audio::CaptureBuffer taken = audio::end_capture_run(*self->capture_.capture);
    // The samples are already taken; this wait gives the capture thread time to release the device
    // before the queue goes on to a following start.
    self->deps_.sleeper->sleep_for(kStopWait);
    // Checked before the length and the WAV are worked out, so a stop without a recording gets an
    // error and not an empty file.
    if (taken.samples.empty()) {
      answer(Err(i18n::err_with_args("error.no_audio_captured")));
      return;
    }
    // 48000 samples at 16000 Hz make 3.0 seconds.
    const double seconds = static_cast<double>(taken.samples.size()) / taken.sample_rate;
    LOG_INFO("Mic capture: {} samples at {}Hz ({:.1f}s)", taken.samples.size(), taken.sample_rate, seconds);
    auto wav = audio::encode_wav(taken.samples, taken.sample_rate);
    if (!wav.ok()) {
      answer(Err(wav.error()));
      return;
    }
    answer(Value(encode_base64(*wav)));
  });
}

void provide_mic_commands(CommandDispatcher& commands, std::shared_ptr<MicCommands> mic) {
  auto provide = [&commands](std::string_view name, CommandBody body) {
    if (auto provided = commands.provide(name, std::move(body)); !provided.ok()) LOG_ERROR("{}", provided.error());
  };
  provide("cmd_start_mic_test", answering([mic](const ArgReader& args) -> Result<Value> {
            auto device = args.optional_text("device");
            if (!device.ok()) return Err(device.error());
            if (auto started = mic->start_test(*device); !started.ok()) return Err(started.error());
            return Value(nullptr);
          }));
  provide("cmd_get_mic_level",
          answering([mic](const ArgReader&) -> Result<Value> { return Value(numbers::widen_shortest(mic->test_level())); }));
  provide("cmd_stop_mic_test", answering_null([mic](const ArgReader&) { mic->stop_test(); }));
  // Takes the raw `answer` instead of the `answering` wrapper because the reply comes later, from
  // the queue.
  provide("cmd_start_mic_capture", [mic](const ArgReader& args, const Answer& answer) {
    auto device = args.optional_text("device");
    if (!device.ok()) return answer(Err(device.error()));
    mic->start_capture(std::move(*device), answer);
  });
  provide("cmd_stop_mic_capture", [mic](const ArgReader&, const Answer& answer) { mic->stop_capture(answer); });
}

// `app` is captured by reference and must outlive the commands; the queue created here is used by
// the microphone captures alone.
void provide_mic_commands(CommandDispatcher& commands, shell::AppHandle& app) {
  MicDeps deps;
  deps.input = audio::system_audio_input();
  deps.emit = [&app](std::string_view event, const Value& payload) { app.emit(event, payload); };
  deps.post = platform::serial_queue();
  provide_mic_commands(commands, std::make_shared<MicCommands>(std::move(deps)));
}

}  // namespace tavrine::app
