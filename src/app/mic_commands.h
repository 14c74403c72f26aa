#pragma once
// The page commands of the microphone check: a level-only test (start, level, stop) and a
// capture that the page plays back (start, stop answering a Base64 WAV). Each start runs a
// named thread that owns the stream and sends the level to every page every 50 ms. None of
// it touches the dictation recorder.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/sleeper.h"
#include "audio/audio_input.h"
#include "audio/mic_test.h"
#include "base/guarded.h"
#include "base/thread.h"
#include "shell/app_handle.h"

namespace tavrine::app {

// Standard alphabet, "=" padding, no line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The level test. `run` names the one test thread allowed to go on: every start and stop
// moves it on, so a thread that sees another value ends (a new test thus ends the old one).
struct MicTestState {
  std::shared_ptr<std::atomic<std::uint64_t>> run = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Guarded<float>> level = std::make_shared<Guarded<float>>(0.0f);
};

// The capture. Its run token lives in the buffer: a thread and its stream's callback go on
// only while the buffer's run is theirs, so two captures never fill one buffer.
struct MicCaptureState {
  std::shared_ptr<Guarded<float>> level = std::make_shared<Guarded<float>>(0.0f);
  std::shared_ptr<Guarded<audio::CaptureBuffer>> capture = std::make_shared<Guarded<audio::CaptureBuffer>>();
};

struct MicDeps {
  std::shared_ptr<audio::AudioInput> input;
  // Sends an event to every page; callable from any thread.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  Spawner* spawner = &system_spawner();
  Sleeper* sleeper = &system_sleeper();
  // Runs the capture's start and stop, with their waits, one after another off the main
  // thread: a blocked main loop would stall pastes.
  std::function<void(std::function<void()>)> post;
};

class MicCommands : public std::enable_shared_from_this<MicCommands> {
 public:
  explicit MicCommands(MicDeps deps);

  // cmd_start_mic_test: answers at once; the thread opens the device.
  Status start_test(const std::optional<std::string>& device);
  // cmd_get_mic_level: the test's level (never the capture's).
  float test_level() const { return test_.level->get(); }
  // cmd_stop_mic_test.
  void stop_test();
  // cmd_start_mic_capture and cmd_stop_mic_capture: answer later, from the worker.
  void start_capture(std::optional<std::string> device, Answer answer);
  void stop_capture(Answer answer);

  const MicTestState& test_state() const { return test_; }
  const MicCaptureState& capture_state() const { return capture_; }

 private:
  void run_test(std::uint64_t run, std::optional<std::string> device);
  void run_capture(std::uint64_t run, std::optional<std::string> device);
  void emit_level(float level) const;

  MicDeps deps_;
  MicTestState test_;
  MicCaptureState capture_;
};

// The five command bodies over `mic`.
void provide_mic_commands(CommandDispatcher& commands, std::shared_ptr<MicCommands> mic);
// The same over the system's audio input, sending events through `app`.
void provide_mic_commands(CommandDispatcher& commands, shell::AppHandle& app);

}  // namespace tavrine::app
