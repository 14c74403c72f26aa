#pragma once
// The system output on Linux: the mute flag of PulseAudio's default sink.
#include "platform/audio_control.h"

namespace tavrine::platform::audio_control {

class PulseAudioBackend : public AudioBackend {
 public:
  std::optional<bool> get_muted() override;
  void set_muted(bool muted) override;
};

}  // namespace tavrine::platform::audio_control
