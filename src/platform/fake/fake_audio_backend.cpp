/*
 * Keeps a mute flag and a call log under one mutex, so a test can inspect them while another
 * thread uses the backend.
 */
#include "platform/fake/fake_audio_backend.h"

namespace tavrine::platform::audio_control {

std::optional<bool> FakeAudioBackend::get_muted() {
  std::lock_guard lock(mu_);
  calls_.push_back("get");
  // The read is logged before this check, so an unreadable output still adds "get".
  if (unreadable_) return std::nullopt;
  return muted_;
}

void FakeAudioBackend::set_muted(bool muted) {
  std::lock_guard lock(mu_);
  calls_.push_back(muted ? "set:true" : "set:false");
  muted_ = muted;
}

void FakeAudioBackend::set_unreadable(bool unreadable) {
  std::lock_guard lock(mu_);
  unreadable_ = unreadable;
}

bool FakeAudioBackend::muted() const {
  std::lock_guard lock(mu_);
  return muted_;
}

std::vector<std::string> FakeAudioBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace tavrine::platform::audio_control
