/*
 * Reads and sets the mute flag of the default output over a fresh PulseAudio connection per call.
 * A request passes a callback and a pointer to a local result; wait() runs the loop that lets the
 * callback fill it in, so the result is read only afterwards. Failures are not retried.
 */
#include "platform/linux/pulse_audio_backend.h"

#include <pulse/context.h>
#include <pulse/introspect.h>

#include "base/log.h"
#include "platform/linux/pulse_connection.h"

namespace tavrine::platform::audio_control {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::audio_control::linux";
// The server resolves this special name, so a request follows the default sink without a lookup
// here.
constexpr auto kDefaultSink = "@DEFAULT_SINK@";

using linux_pulse::PulseConnection;

// seen tells an unmuted sink from no sink at all; both leave muted false.
struct SinkAnswer {
  bool seen = false;
  bool muted = false;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* answer = static_cast<SinkAnswer*>(data);
  if (eol == 0 && info) {
    answer->seen = true;
    answer->muted = info->mute != 0;
  }
}

struct Outcome {
  bool done = false;
  bool success = false;
};

void on_success(pa_context*, int success, void* data) {
  auto* outcome = static_cast<Outcome*>(data);
  outcome->done = true;
  outcome->success = success != 0;
}

}  // namespace

std::optional<bool> PulseAudioBackend::get_muted() {
  auto conn = PulseConnection::connect();
  if (!conn.ok()) return std::nullopt;
  SinkAnswer answer;
  bool done = (*conn)->wait(pa_context_get_sink_info_by_name((*conn)->context(), kDefaultSink, &on_sink, &answer));
  if (!done || !answer.seen) {
    LOG_WARN("Unexpected PulseAudio answer: no default sink ({})",
             done ? "none set" : (*conn)->last_error());
    return std::nullopt;
  }
  return answer.muted;
}

void PulseAudioBackend::set_muted(bool muted) {
  auto conn = PulseConnection::connect();
  if (!conn.ok()) {
    LOG_WARN("PulseAudio connection error: {}", conn.error());
    return;
  }
  Outcome outcome;
  bool done = (*conn)->wait(pa_context_set_sink_mute_by_name((*conn)->context(), kDefaultSink, muted ? 1 : 0,
                                                             &on_success, &outcome));
  // The exchange can complete while the server refuses the change, so both results are checked.
  if (!done || !outcome.success) {
    LOG_WARN("PulseAudio set mute failed: {}", (*conn)->last_error());
    return;
  }
  LOG_DEBUG("System audio muted={}", muted);
}

AudioControlQueue& audio_queue() {
  // Never deleted, so the queue outlasts the destruction of static objects at exit.
  static AudioControlQueue* queue =
      new AudioControlQueue(CONTROLLER, std::make_shared<PulseAudioBackend>());
  return *queue;
}

}  // namespace tavrine::platform::audio_control
