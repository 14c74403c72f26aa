#pragma once
// Mutes the system output while the user dictates and later puts back exactly what it
// found: an output that was muted before stays muted.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/serial_executor.h"

namespace tavrine::platform::audio_control {

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Nothing when the state cannot be told.
  virtual std::optional<bool> get_muted() = 0;
  // Failures are only logged.
  virtual void set_muted(bool muted) = 0;
};

class AudioController {
 public:
  void mute(AudioBackend& backend);
  void restore(AudioBackend& backend);
  // Forgets what was saved and unmutes, so a mute left behind by a crash is undone.
  void force_restore(AudioBackend& backend);
  // The state found before our mute; nothing while we have not muted.
  std::optional<bool> saved() const;

 private:
  // Held for the whole operation, backend call included.
  mutable std::mutex mu_;
  std::optional<bool> saved_;
};

// The one controller of the process.
inline AudioController& CONTROLLER = *new AudioController();

// Mute and restore requests of the recording flow go through one queue, so that a restore
// never overtakes the mute it undoes, whatever threads asked for them.
class AudioControlQueue {
 public:
  AudioControlQueue(AudioController& controller, std::shared_ptr<AudioBackend> backend,
                    Spawner& spawner = system_spawner())
      : controller_(controller), backend_(std::move(backend)), executor_(spawner) {}

  void mute();
  void restore();
  void force_restore();
  // A restore queued behind every request before it, waited for at most `limit`: for a
  // process about to end, which would otherwise leave a queued mute behind. False when the
  // time ran out.
  bool restore_and_wait(std::chrono::milliseconds limit);

 private:
  AudioController& controller_;
  std::shared_ptr<AudioBackend> backend_;
  SerialExecutor executor_;
};

// The process's queue: `CONTROLLER` over the default PulseAudio sink.
AudioControlQueue& audio_queue();

}  // namespace tavrine::platform::audio_control
