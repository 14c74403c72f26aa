#pragma once
// An output whose mute flag lives in memory; counts the reads and writes it saw.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_control.h"

namespace tavrine::platform::audio_control {

class FakeAudioBackend : public AudioBackend {
 public:
  explicit FakeAudioBackend(bool muted = false) : muted_(muted) {}

  std::optional<bool> get_muted() override;
  void set_muted(bool muted) override;

  // The output cannot be read (like a sound server that does not answer).
  void set_unreadable(bool unreadable);
  bool muted() const;
  // "get", "set:true", "set:false", in order.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  bool muted_;
  bool unreadable_ = false;
  std::vector<std::string> calls_;
};

}  // namespace tavrine::platform::audio_control
