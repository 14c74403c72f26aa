// The microphone commands against a private PulseAudio server: speech made at test time is
// fed through pipe-source microphones, and the answers are decoded as the page would.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "app/mic_commands.h"
#include "base/log.h"
#include "fixtures.h"
#include "platform/serial_executor.h"
#include "pulse_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrine::app {
namespace {

namespace pulse = audio::test;
using log::Level;
using Value = nlohmann::ordered_json;

// The length is rounded down to whole floats, so a cut-off last sample is left out.
std::vector<float> read_f32(const std::filesystem::path& path) {
  std::string bytes = tavrine::test::read_all(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWE=" gives 19, 22 and 4:
// after two characters 12 bits yield byte 77 and leave 4, the third makes 10 bits and yields 97,
// and the last 2 bits are dropped at the padding.
std::vector<std::uint8_t> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    EXPECT_GE(v, 0) << "not in the standard alphabet: " << c;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low 8 bits, so older bits still in acc do no harm.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Reads a little-endian number, the byte order of WAV headers: 44100 is stored as 44 AC 00 00 in
// hexadecimal. The top byte is widened first so that its shift stays unsigned. The caller must
// make sure that at + 3 is inside the vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// What the sound server delivers comes in real time.
bool wait_until(const std::function<bool()>& done) { return test::wait_until(done, std::chrono::seconds(15)); }

// Real waits, counted by length.
class CountingSleeper : public Sleeper {
 public:
  void sleep_for(std::chrono::steady_clock::duration d) override {
    std::this_thread::sleep_for(d);
    // Counted after the sleep, so periods > 0 means that one full 50 ms period of the command's
    // thread has passed. Other waits are slept but not counted.
    if (d == std::chrono::milliseconds(50)) ++periods;
  }
  // Atomic because the sleeping thread writes it while the test thread reads it.
  std::atomic<int> periods = 0;
};

class MicCommandsPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.error();
    mic = server.add_pipe_source("mic", "Test_Microphone", 48000, 1);
    stereo = server.add_pipe_source("stereo", "Stereo_Microphone", 44100, 2);
    ASSERT_GE(mic.module, 0);
    ASSERT_GE(stereo.module, 0);
    // The default is the stereo device, so a fallback can be recognised by its rate of 44100
    // instead of 48000.
    ASSERT_TRUE(server.set_default_source("stereo"));
    MicDeps deps;
    deps.input = audio::system_audio_input();
    // Counts level events that carry a number; the total is later compared with the sleeper's
    // periods.
    deps.emit = [this](std::string_view event, const Value& payload) {
      if (event == "mic-test-level" && payload.is_number()) ++levels;
    };
    deps.sleeper = &sleeper;
    deps.post = [this](std::function<void()> job) { serial.post(std::move(job)); };
    commands = std::make_shared<MicCommands>(std::move(deps));
    provide_mic_commands(dispatcher, commands);
    // Rate and channels match the "stereo" source, which the speech is fed to.
    pulse::make_speech(dir / "speech.f32", "Testing the microphone check of the settings page.", 44100, 2);
    speech = read_f32(dir / "speech.f32");
  }

  // Waits for the command's answer as the page would, but for at most ten seconds, after which the
  // call counts as failed.
  Result<Value> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    std::promise<Result<Value>> answer;
    auto future = answer.get_future();
    dispatcher.dispatch(name, args, [&answer](Result<Value> r) { answer.set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Err("no answer");
    return future.get();
  }
  std::size_t stored() const { return commands->capture_state().capture->get().samples.size(); }

  log::ScopedCapture cap;
  tavrine::test::TempDir dir;
  pulse::PulseServer server;
  pulse::PulseServer::PipeSource mic, stereo;
  std::vector<float> speech;  // 44.1 kHz stereo
  // deps refers to the sleeper, the executor and the level counter, so they are declared before
  // the dispatcher and the commands and outlive both members.
  CountingSleeper sleeper;
  platform::SerialExecutor serial;
  std::atomic<int> levels = 0;
  CommandDispatcher dispatcher{CommandServices{}};
  std::shared_ptr<MicCommands> commands;
};

TEST_F(MicCommandsPulse, CaptureOfAStereoMicrophoneReturnsItsSoundAsMonoWavAtTheDeviceRate) {
  // Two interleaved floats make one frame, and the capture stores one mono sample per frame.
  const std::size_t frames = speech.size() / 2;
  // A capture keeps at most five seconds, so the speech must be shorter for the exact sizes below
  // to hold.
  ASSERT_LT(frames, 44100u * 5);
  ASSERT_TRUE(call("cmd_start_mic_capture", {{"device", "Stereo_Microphone"}}).ok());
  // Sound is fed only once the capture thread is known to be running.
  ASSERT_TRUE(wait_until([&] { return sleeper.periods > 0; }));
  pulse::PulseServer::feed(stereo, speech);
  ASSERT_TRUE(wait_until([&] { return stored() >= frames; })) << stored() << " of " << frames;

  auto answer = call("cmd_stop_mic_capture");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto wav = decode_base64(answer->get<std::string>());
  // A 44-byte header, then 16-bit samples: two bytes per mono frame.
  ASSERT_EQ(wav.size(), 44 + 2 * frames);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(wav[22], 1);                 // channels
  EXPECT_EQ(u32_at(wav, 24), 44100u);    // rate
  // 44100 frames of one channel with two bytes each make 88200.
  EXPECT_EQ(u32_at(wav, 28), 88200u);    // bytes per second
  EXPECT_EQ(u32_at(wav, 40), 2 * frames);
  EXPECT_TRUE(cap.contains(Level::Info, fmt::format("Mic capture: {} samples at 44100Hz ({:.1f}s)", frames,
                                                    static_cast<double>(frames) / 44100)));
  // The thread ends by itself, and its every period sent exactly one level.
  ASSERT_TRUE(wait_until([&] { return cap.contains(Level::Info, "Mic capture stopped"); }));
  EXPECT_GT(levels.load(), 0);
  // Comparable only after the thread has ended; before that, one counter could be a step ahead of
  // the other.
  EXPECT_EQ(levels.load(), sleeper.periods.load());

  // The first stop took the samples away, so a second one has nothing to return.
  auto again = call("cmd_stop_mic_capture");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "err:error.no_audio_captured");
}

TEST_F(MicCommandsPulse, AnUnknownMicrophoneCapturesFromTheDefault) {
  ASSERT_TRUE(call("cmd_start_mic_capture", {{"device", "No_Such_Microphone"}}).ok());
  ASSERT_TRUE(wait_until([&] { return sleeper.periods > 0; }));
  pulse::PulseServer::feed(stereo, speech);
  ASSERT_TRUE(wait_until([&] { return stored() >= speech.size() / 2; }));
  auto answer = call("cmd_stop_mic_capture");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // 44100 at offset 24 is the rate of the default source; "mic" would have given 48000.
  EXPECT_EQ(u32_at(decode_base64(answer->get<std::string>()), 24), 44100u);
}

TEST_F(MicCommandsPulse, AMicrophoneUnloadedDuringACaptureLeavesWhatItDelivered) {
  ASSERT_TRUE(call("cmd_start_mic_capture", {{"device", "Test_Microphone"}}).ok());
  ASSERT_TRUE(wait_until([&] { return sleeper.periods > 0; }));
  // One second of a constant value at the rate of "mic", so the expected size is known exactly.
  std::vector<float> second(48000, 0.25f);
  pulse::PulseServer::feed(mic, second);
  // All samples must be stored before the module is unloaded, or the size checked at the end would
  // vary.
  ASSERT_TRUE(wait_until([&] { return stored() >= second.size(); }));
  server.unload(mic);
  ASSERT_TRUE(wait_until([&] { return cap.contains(Level::Error, "Mic capture error: "); }));
  // The thread keeps sending the last level until it is stopped.
  const int before = levels;
  // At least three more levels after the error, so it is not just one that was already on its way.
  ASSERT_TRUE(wait_until([&] { return levels > before + 2; }));
  auto answer = call("cmd_stop_mic_capture");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto wav = decode_base64(answer->get<std::string>());
  EXPECT_EQ(u32_at(wav, 24), 48000u);
  // What was captured before the loss is kept whole: 48000 samples of two bytes are 96000.
  EXPECT_EQ(u32_at(wav, 40), 2 * second.size());
}

TEST_F(MicCommandsPulse, LevelTestFollowsTheMicrophone) {
  ASSERT_TRUE(call("cmd_start_mic_test", {{"device", "Test_Microphone"}}).ok());
  ASSERT_TRUE(wait_until([&] { return sleeper.periods > 0; }));
  // A tenth of a second of the constant 0.125; the level expected from it is five times that,
  // 0.625.
  pulse::PulseServer::feed(mic, std::vector<float>(4800, 0.125f));
  // The sound reaches the meter some time after it is fed, so the level is asked for repeatedly
  // until it has risen.
  ASSERT_TRUE(wait_until([&] {
    auto level = call("cmd_get_mic_level");
    return level.ok() && level->get<double>() > 0.6;
  }));
  ASSERT_TRUE(call("cmd_stop_mic_test").ok());
  ASSERT_TRUE(wait_until([&] { return cap.contains(Level::Info, "Mic test stopped"); }));
  // The last level can still be read after the test has stopped.
  EXPECT_NEAR(call("cmd_get_mic_level")->get<double>(), 0.625, 1e-6);
}

}  // namespace
}  // namespace tavrine::app
