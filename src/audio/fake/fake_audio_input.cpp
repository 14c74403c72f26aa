/*
 * Simulates an audio backend that a test drives by hand. The test registers devices, the code
 * under test opens them through build_stream, and each successful build leaves one Stream shared
 * by the returned FakeInputStream and the backend's list. The code under test starts and stops it
 * through the handle, while the test feeds blocks and errors into the same Stream and reads its
 * counters. The backend's mu_ guards the devices, the hold and the list; each Stream has its own
 * mu_ for its state.
 */
#include "audio/fake/fake_audio_input.h"

#include <algorithm>

namespace tavrine::audio {

class FakeInputStream : public InputStream {
 public:
  explicit FakeInputStream(std::shared_ptr<FakeAudioInput::Stream> s) : s_(std::move(s)) {}
  ~FakeInputStream() override {
    // Waits for a callback that deliver or raise_error is running, since both call it with mu_
    // held. Closing is final and does not count as a pause.
    std::lock_guard lock(s_->mu_);
    s_->closed_ = true;
    s_->playing_ = false;
  }
  Status play() override {
    std::lock_guard lock(s_->mu_);
    // A scripted failure leaves the state alone and is not counted in plays_.
    if (!s_->play_error_.empty()) return Err(s_->play_error_);
    s_->playing_ = true;
    ++s_->plays_;
    return {};
  }
  Status pause() override {
    std::lock_guard lock(s_->mu_);
    s_->playing_ = false;
    ++s_->pauses_;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioInput::Stream> s_;
};

bool FakeAudioInput::Stream::deliver(const SampleBlock& block) {
  std::lock_guard lock(mu_);
  if (!playing_ || closed_) return false;
  on_data_(block);
  return true;
}

void FakeAudioInput::Stream::raise_error(const std::string& text) {
  std::lock_guard lock(mu_);
  // A closed stream stays silent, but a paused one still reports the error.
  if (closed_) return;
  playing_ = false;  // a lost device stops delivering, then reports
  on_error_(text);
}

bool FakeAudioInput::Stream::playing() const {
  std::lock_guard lock(mu_);
  return playing_;
}
bool FakeAudioInput::Stream::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
int FakeAudioInput::Stream::pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}
int FakeAudioInput::Stream::plays() const {
  std::lock_guard lock(mu_);
  return plays_;
}

void FakeAudioInput::add_device(Device device) {
  std::lock_guard lock(mu_);
  devices_.push_back(std::move(device));
}

void FakeAudioInput::remove_device(const std::string& id) {
  std::lock_guard lock(mu_);
  // Streams already built on the device carry on, and default_ may go on naming the removed id.
  std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
}

void FakeAudioInput::set_default(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  default_ = std::move(id);
}

void FakeAudioInput::set_enumeration_error(std::string error) {
  std::lock_guard lock(mu_);
  enumeration_error_ = std::move(error);
}

void FakeAudioInput::hold_builds() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeAudioInput::release_builds() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  // notify_all, because held builds and wait_for_held_build share cv_ with different conditions.
  cv_.notify_all();
}

void FakeAudioInput::wait_for_held_build() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return build_waiting_; });
}

std::shared_ptr<FakeAudioInput::Stream> FakeAudioInput::stream(std::size_t index) const {
  std::lock_guard lock(mu_);
  return index < streams_.size() ? streams_[index] : nullptr;
}

std::shared_ptr<FakeAudioInput::Stream> FakeAudioInput::latest_stream() const {
  std::lock_guard lock(mu_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::size_t FakeAudioInput::streams_built() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// Call with mu_ held; it does not lock, as its callers already have. Returns a copy.
std::optional<FakeAudioInput::Device> FakeAudioInput::find(const std::string& id) const {
  for (const auto& d : devices_)
    if (d.id == id) return d;
  return std::nullopt;
}

Result<std::vector<InputDevice>> FakeAudioInput::input_devices() {
  std::lock_guard lock(mu_);
  if (!enumeration_error_.empty()) return Err(enumeration_error_);
  std::vector<InputDevice> out;
  for (const auto& d : devices_) out.push_back({d.id, d.name});
  return out;
}

std::optional<InputDevice> FakeAudioInput::default_input_device() {
  std::lock_guard lock(mu_);
  if (!default_) return std::nullopt;
  auto d = find(*default_);
  if (!d) return std::nullopt;
  return InputDevice{d->id, d->name};
}

Result<StreamConfig> FakeAudioInput::default_config(const InputDevice& device) {
  std::lock_guard lock(mu_);
  auto d = find(device.id);
  if (!d) return Err("device is gone");
  if (!d->config_error.empty()) return Err(d->config_error);
  return d->config;
}

Result<std::unique_ptr<InputStream>> FakeAudioInput::build_stream(const InputDevice& device, const StreamConfig& config,
                                                                  DataCallback on_data, ErrorCallback on_error) {
  std::unique_lock lock(mu_);
  if (hold_) {
    build_waiting_ = true;
    cv_.notify_all();
    // The wait gives up mu_, so the test can change the devices while the build is held.
    cv_.wait(lock, [&] { return !hold_; });
    build_waiting_ = false;
  }
  // Looked up only after the hold, so a device removed meanwhile fails here.
  auto d = find(device.id);
  if (!d) return Err("device is gone");
  if (!d->build_error.empty()) return Err(d->build_error);
  auto s = std::make_shared<Stream>();
  s->device_id_ = device.id;
  s->config_ = config;
  s->on_data_ = std::move(on_data);
  s->on_error_ = std::move(on_error);
  s->play_error_ = d->play_error;
  // Reached only by successful builds, so failed ones never shift the indexes used by stream().
  streams_.push_back(s);
  return std::unique_ptr<InputStream>(std::make_unique<FakeInputStream>(s));
}

}  // namespace tavrine::audio
