/*
 * Sends the microphone commands through a real dispatcher to a fake audio input and checks the
 * answers, events, waits and log. In the fixture nothing runs in parallel: posted jobs run on the
 * spot, thread bodies wait in the spawner until run_all(), and each sleep calls a hook in which
 * the test delivers samples or stops the run. A test therefore issues a start, sets on_sleep,
 * calls run_all() and then reads the timeline, where sleeps and events share one order. The hook
 * has to stop a run that opened its stream, or run_all() would not return.
 */
#include "app/mic_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "audio/fake/fake_audio_input.h"
#include "base/log.h"
#include "i18n/error_codes.h"
#include "support/manual_spawner.h"

namespace tavrine::app {
namespace {

using audio::FakeAudioInput;
using audio::SampleFormat;
using log::Level;
using Value = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, StandardAlphabetWithPaddingAndNoLineBreaks) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  };
  // One to six bytes pass through each kind of ending twice: one byte left over gives two letters
  // and "==", two give three letters and "=", and a full group of three needs no padding.
  const Case cases[] = {
      {{}, ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff, 0xfe}, "+//+"},  // the last two letters of the standard alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(encode_base64(c.in), c.out);
  }
  // 60 bytes make 80 letters on one line.
  const std::string long_text = encode_base64(std::vector<std::uint8_t>(60, 0));
  // Zero bytes encode to 'A', and 60 divides by three, so there is no padding. The 80 letters go
  // past the 76 at which MIME encoders break the line.
  EXPECT_EQ(long_text, std::string(80, 'A'));
}

// Sleeps and events in one timeline; a hook at each sleep plays the device and the user.
class Timeline : public Sleeper {
 public:
  void sleep_for(std::chrono::steady_clock::duration d) override {
    const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
    add(fmt::format("sleep {}", ms));
    // Called after the entry is added and with the lock released, because the hook may issue
    // commands that sleep or emit, and these lock mu_ again.
    if (on_sleep) on_sleep(ms);
  }
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Empties the timeline, so each check sees only what was added since the last one.
  Strings take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }
  std::function<void(long long ms)> on_sleep;

 private:
  std::mutex mu_;
  Strings entries_;
};

// A command that succeeds with null sets value to JSON null, which differs from an empty value,
// meaning no successful answer. The count starts at zero and grows with each reply.
struct Outcome {
  int answers = 0;
  std::optional<Value> value;
  std::optional<std::string> error;
};

class MicCommandsTest : public ::testing::Test {
 protected:
  MicCommandsTest() {
    // Each device serves one branch: Stereo for the mix to mono, Mono44 as the default, Broken for
    // a stream that fails to open, and Unsigned for a sample format that is refused.
    input->add_device({"st", "Stereo", {48000, 2, SampleFormat::F32}, "", "", ""});
    input->add_device({"m44", "Mono44", {44100, 1, SampleFormat::F32}, "", "", ""});
    input->add_device({"bad", "Broken", {48000, 1, SampleFormat::F32}, "device gone", "", ""});
    input->add_device({"u16", "Unsigned", {48000, 1, SampleFormat::U16}, "", "", ""});
    input->set_default("m44");
    MicDeps deps;
    deps.input = input;
    deps.emit = [this](std::string_view event, const Value& payload) {
      timeline.add(fmt::format("{} {}", event, payload.dump()));
    };
    deps.spawner = &spawner;
    deps.sleeper = &timeline;
    // The job runs inside post, so the waits of a start or stop and its answer are over by the
    // time call() returns.
    deps.post = [](std::function<void()> job) { job(); };
    mic = std::make_shared<MicCommands>(std::move(deps));
    provide_mic_commands(dispatcher, mic);
  }

  std::shared_ptr<Outcome> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    // Shared with the reply, which keeps it alive should the answer come after call() has
    // returned.
    auto outcome = std::make_shared<Outcome>();
    EXPECT_TRUE(dispatcher.dispatch(name, args, [outcome](Result<Value> answer) {
      ++outcome->answers;
      if (answer.ok()) outcome->value = *answer;
      else outcome->error = answer.error();
    }));
    return outcome;
  }

  log::ScopedCapture cap;
  std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
  test::ManualSpawner spawner;
  Timeline timeline;
  CommandDispatcher dispatcher{CommandServices{}};
  std::shared_ptr<MicCommands> mic;
  // One second of sound at 8000 Hz.
  const std::vector<std::int16_t> second_ = std::vector<std::int16_t>(8000, 1000);
};

TEST_F(MicCommandsTest, CaptureReturnsTheMonoWavInBase64AndASecondStopFindsNothing) {
  auto started = call("cmd_start_mic_capture", {{"device", "Stereo"}});
  EXPECT_EQ(started->value, Value(nullptr));
  EXPECT_EQ(spawner.names(), Strings{"mic-capture"});
  std::shared_ptr<Outcome> stopped;
  const std::vector<float> block = {0.5f, -0.5f, 1.0f, 1.0f, -0.25f, -0.25f};  // mono 0, 1, -0.25
  int periods = 0;
  timeline.on_sleep = [&](long long ms) {
    // The stop issued below sleeps 100 ms through the same timeline and so enters this hook again.
    // Acting on the 50 ms waits alone keeps that inner call from counting as a period.
    if (ms != 50) return;
    // One block is enough: the later periods report the same level, since no new samples replace
    // it.
    if (++periods == 1) {
      ASSERT_TRUE(input->latest_stream()->deliver(block));
    }
    if (periods == 3) stopped = call("cmd_stop_mic_capture");
  };
  spawner.run_all();

  // A wait before the thread starts, then one level per 50 ms; after the stop (its 100 ms
  // wait) at most one more level, then the stream is gone.
  EXPECT_EQ(timeline.take(), (Strings{"sleep 80", "sleep 50", "mic-test-level 1.0", "sleep 50", "mic-test-level 1.0",
                                      "sleep 50", "sleep 100", "mic-test-level 1.0"}));
  EXPECT_EQ(input->latest_stream()->device_id(), "st");
  EXPECT_TRUE(input->latest_stream()->closed());
  ASSERT_TRUE(stopped && stopped->value) << stopped->error.value_or("no answer");
  // 44-byte header at 48000 Hz mono 16-bit, then 0, 32767, -8191.
  const std::vector<std::uint8_t> wav = {
      'R', 'I', 'F', 'F', 42, 0,    0,    0,    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0,   0, 0,    1,    0,
      1,   0,   0x80, 0xbb, 0,  0,    0x00, 0x77, 0x01, 0,   2,   0,   16,  0,   'd', 'a', 't', 'a', 6,  0, 0, 0,
      0,   0,   0xff, 0x7f, 0x01, 0xe0};
  // The last sample shows that conversion cuts toward zero: -0.25 × 32767 is -8191.75 and becomes
  // -8191, stored as 01 e0. The RIFF size of 42 is 36 plus six data bytes.
  EXPECT_EQ(stopped->value->get<std::string>(), encode_base64(wav));
  // The same text as a literal, since the check above uses encode_base64 itself and would not
  // notice an error in it.
  EXPECT_EQ(stopped->value->get<std::string>(),
            "UklGRioAAABXQVZFZm10IBAAAAABAAEAgLsAAAB3AQACABAAZGF0YQYAAAAAAP9/AeA=");
  EXPECT_TRUE(cap.contains(Level::Info, "Mic capture: 3 samples at 48000Hz (0.0s)"));
  EXPECT_TRUE(cap.contains(Level::Info, "Mic capture stopped"));

  auto again = call("cmd_stop_mic_capture");
  EXPECT_EQ(again->error, "err:error.no_audio_captured");
}

TEST_F(MicCommandsTest, ACaptureLeftRunningKeepsOnlyItsFirstFiveSeconds) {
  input->add_device({"n8", "Narrow", {8000, 1, SampleFormat::I16}, "", "", ""});
  call("cmd_start_mic_capture", {{"device", "Narrow"}});
  std::shared_ptr<Outcome> stopped;
  int periods = 0;
  timeline.on_sleep = [&](long long ms) {
    if (ms != 50) return;
    // Ten blocks of 8000 make 80,000 samples, of which only the first 40,000 are kept.
    if (++periods <= 10) {  // ten seconds of sound
      ASSERT_TRUE(input->latest_stream()->deliver(audio::SampleBlock(std::span<const std::int16_t>(second_))));
    } else {
      stopped = call("cmd_stop_mic_capture");
    }
  };
  spawner.run_all();
  ASSERT_TRUE(stopped && stopped->value);
  // The WAV has 44 + 80,000 = 80,044 bytes. Adding 2 before the division rounds up to 26,682
  // groups of three, or 106,728 letters.
  EXPECT_EQ(stopped->value->get<std::string>().size(), (44 + 2 * 40'000 + 2) / 3 * 4);  // Base64 of the 5 s WAV
  EXPECT_TRUE(cap.contains(Level::Info, "Mic capture: 40000 samples at 8000Hz (5.0s)"));
  // The level goes on after the buffer is full.
  EXPECT_EQ(periods, 11);
}

TEST_F(MicCommandsTest, StopWithoutACaptureOrAfterAFailedStartFindsNothing) {
  // A stop waits its 100 ms even when there is no capture to end.
  EXPECT_EQ(call("cmd_stop_mic_capture")->error, "err:error.no_audio_captured");
  EXPECT_EQ(timeline.take(), Strings{"sleep 100"});

  struct Case {
    const char* device;
    std::string logged;
  };
  const Case cases[] = {
      {"Broken", "Mic capture start error: Input config error: device gone"},
      {"Unsigned", "Mic capture start error: " + i18n::err_with_args("error.unsupported_audio_format", {"U16"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // The start succeeds although the device cannot be used: the stream is opened later, on the
    // spawned thread, so that failure reaches only the log and the next stop.
    EXPECT_EQ(call("cmd_start_mic_capture", {{"device", c.device}})->value, Value(nullptr));
    spawner.run_all();
    EXPECT_TRUE(cap.contains(Level::Error, c.logged));
    EXPECT_EQ(timeline.take(), Strings{"sleep 80"});  // no level event for a stream that never opened
    EXPECT_EQ(call("cmd_stop_mic_capture")->error, "err:error.no_audio_captured");
    // Drops this stop's 100 ms wait, so the next row's timeline begins with its own 80.
    timeline.take();
  }
}

TEST_F(MicCommandsTest, AnUnknownOrMissingDeviceMeansTheDefault) {
  for (const auto& args : {nlohmann::json{{"device", "No_Such_Microphone"}}, nlohmann::json{{"device", nullptr}},
                           nlohmann::json::object()}) {
    SCOPED_TRACE(args.dump());
    call("cmd_start_mic_capture", args);
    timeline.on_sleep = [&](long long ms) {
      if (ms == 50) {
        ASSERT_TRUE(input->latest_stream()->deliver(std::vector<float>{0.1f, 0.1f}));
        call("cmd_stop_mic_capture");
      }
    };
    spawner.run_all();
    EXPECT_EQ(input->latest_stream()->device_id(), "m44");
    // 44100 is Mono44's own rate, which shows that the capture takes its rate from the device it
    // fell back to.
    EXPECT_EQ(mic->capture_state().capture->get().sample_rate, 44100u);
  }
  EXPECT_FALSE(cap.contains(Level::Warn, "No_Such_Microphone"));
}

TEST_F(MicCommandsTest, ANewCaptureEndsTheOldRunWhichNeverFillsTheNewBuffer) {
  call("cmd_start_mic_capture", {{"device", "Stereo"}});
  call("cmd_start_mic_capture", {{"device", "Mono44"}});
  // The first thread starts late, after the second run began: it opens its stream, finds
  // its run over and ends at once, without an event.
  std::shared_ptr<Outcome> stopped;
  timeline.on_sleep = [&](long long ms) {
    // The old run ends before its first period, so a 50 ms wait can only come from the second run,
    // when both streams have already been opened.
    if (ms != 50) return;
    ASSERT_TRUE(input->stream(0)->closed());
    // A closed stream refuses samples, so sound from the old device cannot reach the new buffer.
    EXPECT_FALSE(input->stream(0)->deliver(std::vector<float>{1.0f, 1.0f}));
    ASSERT_TRUE(input->stream(1)->deliver(std::vector<float>{0.0625f}));
    stopped = call("cmd_stop_mic_capture");
  };
  spawner.run_all();
  EXPECT_EQ(input->stream(0)->device_id(), "st");
  ASSERT_TRUE(stopped && stopped->value);
  auto wav = audio::encode_wav(std::vector<float>{0.0625f}, 44100);
  EXPECT_EQ(stopped->value->get<std::string>(), encode_base64(*wav));
  // The two starts wait 80 ms each; everything after that belongs to the second run. The level is
  // five times the sample: 5 × 0.0625 = 0.3125.
  EXPECT_EQ(timeline.take(), (Strings{"sleep 80", "sleep 80", "sleep 50", "sleep 100", "mic-test-level 0.3125"}));
}

TEST_F(MicCommandsTest, ThreadsThatCannotBeCreatedFailTheStart) {
  // Creating the thread is part of the start command, so unlike a stream that fails to open, a
  // refused thread is reported in the answer.
  spawner.refuse("mic-test");
  spawner.refuse("mic-capture");
  EXPECT_EQ(call("cmd_start_mic_test")->error, "Spawn mic test thread: Resource temporarily unavailable");
  EXPECT_EQ(call("cmd_start_mic_capture", {{"device", nullptr}})->error,
            "Spawn mic capture thread: Resource temporarily unavailable");
}

TEST_F(MicCommandsTest, LevelTestEmitsAtOnceThenEveryPeriodAndKeepsItsLastLevel) {
  EXPECT_EQ(call("cmd_get_mic_level")->value, Value(0.0));
  EXPECT_EQ(call("cmd_start_mic_test", {{"device", "Mono44"}})->value, Value(nullptr));
  int periods = 0;
  // A level test has no wait before its thread starts, so each sleep here is a period and the hook
  // needs no check of the length.
  timeline.on_sleep = [&](long long) {
    ++periods;
    if (periods == 1) {
      ASSERT_TRUE(input->latest_stream()->deliver(std::vector<float>{0.125f, -0.125f}));
    }
    if (periods == 2) {
      EXPECT_EQ(call("cmd_stop_mic_test")->value, Value(nullptr));
    }
  };
  spawner.run_all();
  EXPECT_EQ(spawner.names(), Strings{"mic-test"});
  // The first event goes out before any samples arrive, hence 0.0; then 5 × 0.125 gives 0.625. A
  // stop during the second wait ends the run without another event, whereas a capture sends one
  // more.
  EXPECT_EQ(timeline.take(), (Strings{"mic-test-level 0.0", "sleep 50", "mic-test-level 0.625", "sleep 50"}));
  EXPECT_TRUE(input->latest_stream()->closed());
  EXPECT_TRUE(cap.contains(Level::Info, "Mic test stopped"));
  EXPECT_EQ(call("cmd_get_mic_level")->value, Value(0.625));

  // A capture's level never shows through the test's.
  call("cmd_start_mic_capture", {{"device", "Mono44"}});
  timeline.on_sleep = [&](long long ms) {
    if (ms != 50) return;
    ASSERT_TRUE(input->latest_stream()->deliver(std::vector<float>{1.0f}));
    EXPECT_EQ(call("cmd_get_mic_level")->value, Value(0.625));
    call("cmd_stop_mic_capture");
  };
  spawner.run_all();
}

TEST_F(MicCommandsTest, ANewTestEndsTheRunningOne) {
  call("cmd_start_mic_test");
  call("cmd_start_mic_test");
  timeline.on_sleep = [&](long long) { call("cmd_stop_mic_test"); };
  spawner.run_all();
  // The first finds its run over before its first event; the second runs until the stop.
  EXPECT_EQ(timeline.take(), (Strings{"mic-test-level 0.0", "sleep 50"}));
  // Even the run that was already over opened its stream, so both streams have to be closed.
  EXPECT_EQ(input->streams_built(), 2u);
  EXPECT_TRUE(input->stream(0)->closed());
  EXPECT_TRUE(input->stream(1)->closed());

  call("cmd_start_mic_test", {{"device", "Broken"}});
  spawner.run_all();
  EXPECT_TRUE(cap.contains(Level::Error, "Mic test start error: Input config error: device gone"));
}

// The waits of the capture's start and stop run where `post` sends them, never on the caller.
TEST(MicCommandsOffTheMainThread, StartAndStopAnswerLaterFromTheWorker) {
  auto input = std::make_shared<FakeAudioInput>();
  input->add_device({"m", "Mic", {48000, 1, SampleFormat::F32}, "", "", ""});
  input->set_default("m");
  std::vector<std::function<void()>> posted;
  test::ManualSpawner spawner;
  MicDeps deps;
  deps.input = input;
  deps.spawner = &spawner;
  deps.post = [&](std::function<void()> job) { posted.push_back(std::move(job)); };
  CommandDispatcher dispatcher{CommandServices{}};
  provide_mic_commands(dispatcher, std::make_shared<MicCommands>(std::move(deps)));
  int answers = 0;
  dispatcher.dispatch("cmd_start_mic_capture", nlohmann::json::object(), [&](Result<Value>) { ++answers; });
  dispatcher.dispatch("cmd_stop_mic_capture", nlohmann::json::object(), [&](Result<Value>) { ++answers; });
  // A start or stop that did its waiting on the caller would already have answered here.
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(posted.size(), 2u);
  // The jobs run in the order they were posted, the start first. The spawner's run_all() is not
  // called, so both answers have to come from these jobs and not from the capture thread. A job
  // must not post another one, since growing the vector would invalidate this loop's iterators.
  for (auto& job : posted) job();
  EXPECT_EQ(answers, 2);
}

}  // namespace
}  // namespace tavrine::app
