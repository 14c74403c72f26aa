/*
 * Decides from 16 kHz samples whether a recording holds speech, and keeps one process-wide notice
 * of why detection could not run. VadStream::push gathers samples into chunks and runs them in
 * order through the leased model, carrying the context and the recurrent state from one to the
 * next. The first chunk above the threshold, or the first failure, settles the stream.
 */
#include "audio/vad.h"

#include <algorithm>
#include <atomic>

#include "base/log.h"

namespace tavrine::audio::vad {
namespace {
constexpr auto kLogTarget = "tavrine_lib::vad";

struct Notice {
  std::atomic<bool> noticed{false};
  std::mutex mu;
  std::optional<std::string> text;
};

Notice& notice() {
  static Notice* n = new Notice();  // never destroyed: encoder threads may outlive main
  return *n;
}
}  // namespace

VadStream::VadStream() : VadStream(ort_engine()) {}

VadStream::VadStream(VadEngine& engine) : engine_(&engine) { pending_.reserve(2 * kChunk); }

void VadStream::disable_with(std::string_view what, const std::string& why) {
  LOG_WARN("VAD stream {} (fail-open): {}", what, why);
  disabled_ = true;
  pending_.clear();
}

void VadStream::push(std::span<const float> samples) {
  if (speech_detected_ || disabled_) return;
  // Below one chunk a push is a plain append: no runtime, no lock, no model.
  if (pending_.size() + samples.size() < kChunk) {
    // With 500 samples pending, 11 more make 511 and just wait; 12 more make 512 and go to the
    // model.
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return;
  }
  engine_->init_runtime();
  // The lease lives until push returns, so streams that share the session take turns for a whole
  // push.
  SessionLease lease = engine_->lease_session();
  if (lease.inferer == nullptr) {
    disable_with("unavailable", lease.error);
    return;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t n = pending_.size();
  std::size_t k = 0;
  while (n - k >= kChunk) {
    const float* chunk = pending_.data() + k;
    // The old context must reach the input before the chunk's last 64 samples replace it.
    std::copy(context_.begin(), context_.end(), input_.begin());
    std::copy(chunk, chunk + kChunk, input_.begin() + kContext);
    std::copy(chunk + kChunk - kContext, chunk + kChunk, context_.begin());
    auto result = lease.inferer->infer(input_, state_);
    if (!result) {
      disable_with("inference error", result.error());
      return;
    }
    state_ = result->state;
    if (result->probability > kSpeechThreshold) {  // NaN is not speech
      speech_detected_ = true;
      pending_.clear();
      return;
    }
    k += kChunk;
  }
  // Of 1100 samples two chunks use 1024, and 76 wait for the next push.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
}

void note_unavailable(std::string message) {
  auto& n = notice();
  // The exchange lets a single caller through, even when several streams fail at the same time.
  if (n.noticed.exchange(true)) return;
  std::lock_guard lock(n.mu);
  n.text = std::move(message);
}

std::optional<std::string> take_unavailable_notice() {
  auto& n = notice();
  std::lock_guard lock(n.mu);
  std::optional<std::string> out;
  out.swap(n.text);
  return out;
}

}  // namespace tavrine::audio::vad
