/*
 * Remembers the output's state from before our mute and puts it back. AudioController holds that
 * state in saved_, which mute fills and both restores empty; AudioControlQueue posts these calls
 * to its executor, and only restore_and_wait waits for the result.
 */
#include "platform/audio_control.h"

#include <future>
#include <utility>

#include "base/log.h"

namespace tavrine::platform::audio_control {
namespace {
constexpr auto kLogTarget = "tavrine_lib::platform::audio_control";
}

void AudioController::mute(AudioBackend& backend) {
  std::lock_guard lock(mu_);
  // A second mute would read our own mute as the earlier state, and restore would then leave the
  // output muted.
  if (saved_) {
    LOG_DEBUG("System audio already muted by us, skipping");
    return;
  }
  // A state that cannot be told counts as unmuted, so the later restore unmutes.
  bool was_muted = backend.get_muted().value_or(false);
  saved_ = was_muted;
  LOG_INFO("Muting system audio (was_muted={})", was_muted);
  backend.set_muted(true);
}

void AudioController::restore(AudioBackend& backend) {
  std::lock_guard lock(mu_);
  std::optional<bool> saved = std::exchange(saved_, std::nullopt);
  if (!saved) {
    LOG_DEBUG("No saved audio state to restore");
    return;
  }
  LOG_INFO("Restoring system audio (was_muted={})", *saved);
  backend.set_muted(*saved);
}

void AudioController::force_restore(AudioBackend& backend) {
  std::lock_guard lock(mu_);
  saved_.reset();
  LOG_INFO("Force-restoring system audio (unmute)");
  backend.set_muted(false);
}

std::optional<bool> AudioController::saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}

void AudioControlQueue::mute() {
  executor_.post([this] { controller_.mute(*backend_); });
}

void AudioControlQueue::restore() {
  executor_.post([this] { controller_.restore(*backend_); });
}

bool AudioControlQueue::restore_and_wait(std::chrono::milliseconds limit) {
  // Shared with the task, which may still run after the wait has timed out and this call has
  // returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  executor_.post([this, done] {
    controller_.restore(*backend_);
    done->set_value();
  });
  return finished.wait_for(limit) == std::future_status::ready;
}

void AudioControlQueue::force_restore() {
  executor_.post([this] { controller_.force_restore(*backend_); });
}

}  // namespace tavrine::platform::audio_control
