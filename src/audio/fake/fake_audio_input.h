#pragma once
// An audio input for tests: devices with any configuration (also formats no sound server
// offers), scripted failures, and streams the test feeds by hand.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_input.h"

namespace tavrine::audio {

class FakeAudioInput : public AudioInput {
 public:
  struct Device {
    std::string id;
    std::optional<std::string> name;
    StreamConfig config;
    std::string config_error;  // non-empty: default_config fails with it
    std::string build_error;
    std::string play_error;
  };

  // What the test sees of one built stream.
  class Stream {
   public:
    // Delivers one block as the device would; only while playing. False when nothing ran.
    bool deliver(const SampleBlock& block);
    bool deliver(const std::vector<float>& block) { return deliver(SampleBlock(std::span<const float>(block))); }
    void raise_error(const std::string& text);
    bool playing() const;
    bool closed() const;
    int plays() const;
    int pauses() const;
    const std::string& device_id() const { return device_id_; }
    const StreamConfig& config() const { return config_; }

   private:
    friend class FakeAudioInput;
    friend class FakeInputStream;
    mutable std::mutex mu_;
    std::string device_id_;
    StreamConfig config_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::string play_error_;
    bool playing_ = false;
    bool closed_ = false;
    int plays_ = 0;
    int pauses_ = 0;
  };

  void add_device(Device device);
  void remove_device(const std::string& id);
  void set_default(std::optional<std::string> id);
  void set_enumeration_error(std::string error);
  // While held, build_stream waits (a device that takes its time to open).
  void hold_builds();
  void release_builds();
  // Blocks until a build is waiting on the hold.
  void wait_for_held_build();

  std::shared_ptr<Stream> stream(std::size_t index) const;
  std::shared_ptr<Stream> latest_stream() const;
  std::size_t streams_built() const;

  Result<std::vector<InputDevice>> input_devices() override;
  std::optional<InputDevice> default_input_device() override;
  Result<StreamConfig> default_config(const InputDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_stream(const InputDevice& device, const StreamConfig& config,
                                                    DataCallback on_data, ErrorCallback on_error) override;

 private:
  std::optional<Device> find(const std::string& id) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Device> devices_;
  std::optional<std::string> default_;
  std::string enumeration_error_;
  bool hold_ = false;
  bool build_waiting_ = false;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace tavrine::audio
