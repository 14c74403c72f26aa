// The recorder against a real PulseAudio server, with speech made at test time fed through a
// pipe source, the real inference runtime and model, and opusdec checking the files.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "audio/mic_test.h"
#include "audio/recorder.h"
#include "base/log.h"
#include "base/numbers.h"
#include "fixtures.h"
#include "pulse_server.h"
#include "support/ogg_reader.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrine::audio {
namespace {

using log::Level;
using tavrine::test::TempDir;

// Bytes that do not fill a whole float are dropped: 10 bytes give 2 samples.
std::vector<float> read_f32(const std::filesystem::path& path) {
  std::string bytes = tavrine::test::read_all(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// What the sound server delivers comes in real time.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15)) {
  return tavrine::test::wait_until(done, limit);
}

struct Decoded {
  double seconds = 0;
  double rms = 0;
};

// Turns the recording into a WAV with opusdec, then asks soxi for its length and sox for its
// loudness. A value that cannot be read stays 0, which the callers' checks on length and loudness
// then reject.
Decoded decode(const std::filesystem::path& ogg, const std::filesystem::path& wav) {
  Decoded d;
  auto r = test::run(fmt::format("opusdec --quiet --rate 16000 '{}' '{}'", ogg.string(), wav.string()));
  EXPECT_EQ(r.status, 0) << r.output;
  auto len = test::run(fmt::format("soxi -D '{}'", wav.string()));
  d.seconds = numbers::read_double(len.output).value_or(0);
  auto stat = test::run(fmt::format("sox '{}' -n stat", wav.string()));
  // The statistics of sox go to standard error, which run() collects too. The label is 18
  // characters long, so the number is read from at + 18.
  auto at = stat.output.find("RMS     amplitude:");
  if (at != std::string::npos) d.rms = numbers::read_double(std::string_view(stat.output).substr(at + 18)).value_or(0);
  return d;
}

class RecorderPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a live
    // server and a default microphone.
    ASSERT_TRUE(server.running()) << server.error();
    mic = server.add_pipe_source("mic", "Test_Microphone", 48000, 1);
    ASSERT_GE(mic.module, 0);
    ASSERT_TRUE(server.set_default_source("mic"));
  }
  std::unique_ptr<AudioRecorder> make() {
    RecorderOptions o;
    // The same folder that files() looks into, so a test can tell whether a recording is still on
    // disk.
    o.encoder.folder = dir / "rec";
    auto r = AudioRecorder::create(std::move(o));
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  // Feeds the samples and waits until the encoder has turned them all into 16 kHz samples.
  void feed_and_wait(AudioRecorder& rec, const test::PulseServer::PipeSource& src, const std::vector<float>& samples,
                     std::size_t already_16k = 0) {
    // After the join the last sample has been written to the FIFO, but the server and the recorder
    // may still be working through it; hence the wait on the recorder's own counter below.
    std::thread writer([&] { test::PulseServer::feed(src, samples); });
    writer.join();
    // Holds for 48000 Hz mono input alone: three samples in give one at 16 kHz, so 96000 samples
    // make 32000. already_16k is for audio the counter holds from before this call.
    const std::size_t want = already_16k + samples.size() / 3;
    ASSERT_TRUE(wait_until([&] { return rec.samples_16k().load() >= want; }))
        << rec.samples_16k().load() << " of " << want;
  }
  std::size_t files() const {
    // directory_iterator throws on a missing folder, and the recorder's folder may not have been
    // made yet.
    if (!std::filesystem::exists(dir / "rec")) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir / "rec"), {}));
  }

  // Members are destroyed from the last to the first, so the server is stopped before its
  // neighbours dir and cap go away.
  log::ScopedCapture cap;
  TempDir dir;
  test::PulseServer server;
  test::PulseServer::PipeSource mic;
};

TEST_F(RecorderPulseTest, ListsMicrophonesWithoutMonitorsAndKnowsTheDefault) {
  // Rate and channel count both differ from those of "mic", so the configuration read below cannot
  // be that of the wrong device.
  auto second = server.add_pipe_source("second", "Second_Microphone", 16000, 2);
  ASSERT_GE(second.module, 0);
  auto names = AudioRecorder::list_input_devices();
  // The null sink "speaker" brings a monitor source of its own; comparing the whole list proves
  // that it is left out, and checks the order too.
  EXPECT_EQ(names, (std::vector<std::string>{"Test_Microphone", "Second_Microphone"}));
  auto input = system_audio_input();
  auto def = input->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "Test_Microphone");
  auto cfg = input->default_config(*find_input_device(*input, "Second_Microphone"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->sample_rate, 16000u);
  EXPECT_EQ(cfg->channels, 2);
  EXPECT_EQ(cfg->format, SampleFormat::F32);
}

TEST_F(RecorderPulseTest, RecordsSpeechThatDecodesToTheRightLength) {
  // Made at the rate of "mic", so the samples can be fed as they are.
  test::make_speech(dir / "speech.f32", "Please write down this sentence, it is a test of dictation.", 48000);
  const auto speech = read_f32(dir / "speech.f32");
  auto rec = make();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  feed_and_wait(*rec, mic, speech);
  RecordingResult r = rec->stop();
  ASSERT_TRUE(r.path());
  // The pipe source is bit-exact, so every sample arrived and nothing else.
  EXPECT_DOUBLE_EQ(r.duration_secs(), static_cast<double>(speech.size()) / 48000.0);
  // The opposite of the silent recording below, so the pair shows that the verdict follows the
  // sound.
  EXPECT_TRUE(r.has_speech());
  EXPECT_EQ(tavrine::test::check_ogg_opus(tavrine::test::read_all(*r.path())), "");
  Decoded d = decode(*r.path(), dir / "out.wav");
  EXPECT_NEAR(d.seconds, r.duration_secs(), 0.021);  // the last frame is padded to 20 ms
  // The right length could also come from a silent file; the loudness shows that the speech itself
  // survived the encoding.
  EXPECT_GT(d.rms, 0.02);
  EXPECT_TRUE(cap.contains(Level::Info, "Recording: 48000Hz, 1ch, F32"));
}

TEST_F(RecorderPulseTest, ASilentRecordingHasNoSpeechAndTheStreamIsReused) {
  test::make_silence(dir / "silence.f32", 2.0, 48000);
  const auto silence = read_f32(dir / "silence.f32");
  auto rec = make();
  // Both rounds use one recorder, since only a second start can find a cached stream. Each round
  // feeds 96000 samples and must report 2.0 seconds; audio carried over from the first round would
  // make the second longer.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(rec->start(std::nullopt).ok());
    feed_and_wait(*rec, mic, silence);
    RecordingResult r = rec->stop();
    ASSERT_TRUE(r.path());
    EXPECT_DOUBLE_EQ(r.duration_secs(), 2.0);
    EXPECT_FALSE(r.has_speech());
  }
  EXPECT_TRUE(cap.contains(Level::Info, "Recording started (reused cached stream)"));
  // Each result went out of scope at the end of its round, and its file must have gone with it.
  EXPECT_EQ(files(), 0u);
}

TEST_F(RecorderPulseTest, AMicrophoneUnloadedMidRecordingEndsItWithThePartialAudio) {
  auto usb = server.add_pipe_source("usb", "USB_Microphone", 48000, 1);
  ASSERT_GE(usb.module, 0);
  test::make_speech(dir / "speech.f32", "Testing the microphone that goes away.", 48000);
  const auto speech = read_f32(dir / "speech.f32");
  auto rec = make();
  ASSERT_TRUE(rec->start("USB_Microphone").ok());
  // The speech has to be through the encoder before the unloading, or the exact duration checked
  // below would depend on timing.
  feed_and_wait(*rec, usb, speech);
  server.unload(usb);
  // The loss of the device is reported on the stream's side at some later moment, so the test
  // waits for the log line before it stops the recorder.
  ASSERT_TRUE(wait_until([&] { return cap.contains(Level::Error, "Audio stream error: "); }));
  {
    // The inner block sets the lifetime of the result: its file is there while r lives, and the
    // count after the block shows that it is removed with r.
    RecordingResult r = rec->stop();
    ASSERT_TRUE(r.path());
    EXPECT_DOUBLE_EQ(r.duration_secs(), static_cast<double>(speech.size()) / 48000.0);
    EXPECT_TRUE(cap.contains(Level::Warn, "Audio stream reported errors during this recording (device disconnect?)"));
    EXPECT_EQ(files(), 1u);
  }
  EXPECT_EQ(files(), 0u) << "no stray file once the result is gone";
  // The next start opens a new stream; the missing name falls back to the default.
  cap.clear();
  // The log was cleared first, so the messages checked below must come from this start. The module
  // is gone, which leaves "mic" as the default to fall back to.
  ASSERT_TRUE(rec->start("USB_Microphone").ok());
  EXPECT_TRUE(cap.contains(Level::Warn, "Device 'USB_Microphone' not found, using default"));
  EXPECT_TRUE(cap.contains(Level::Info, "Recording started (new stream, streaming encoder active)"));
  rec->stop();
}

TEST_F(RecorderPulseTest, MicCaptureKeepsFiveSecondsOfAStereoDeviceAsMonoWav) {
  auto stereo = server.add_pipe_source("stereo", "Stereo_Microphone", 44100, 2);
  ASSERT_GE(stereo.module, 0);
  test::make_speech(dir / "speech.f32", "One two three four five six seven eight nine ten eleven twelve.", 44100, 2);
  auto samples = read_f32(dir / "speech.f32");
  // A copy is needed because a vector must not be given iterators into itself as the range to
  // insert.
  const auto once = samples;
  while (samples.size() < 44100u * 2 * 7) samples.insert(samples.end(), once.begin(), once.end());  // > 5 s
  // Level and buffer are shared with the running stream, while the test reads the buffer from its
  // own thread; Guarded wraps both.
  auto level = std::make_shared<Guarded<float>>(0.0f);
  auto capture = std::make_shared<Guarded<CaptureBuffer>>();
  // The run must begin before the stream does, because start_mic_capture takes the value returned
  // here.
  const auto run = begin_capture_run(*capture);
  auto stream = start_mic_capture("Stereo_Microphone", level, capture, run);
  ASSERT_TRUE(stream.ok()) << stream.error();
  test::PulseServer::feed(stereo, samples);
  // The pipe source hands over the fed seconds in a burst, so a level read now and then can
  // miss them all; the meter itself is covered with the fake input. Here the speech must arrive.
  ASSERT_TRUE(wait_until([&] { return capture->get().samples.size() >= 44100u * 5; }));
  // The stream is let go before the samples are taken, so the run is ended with no capture still
  // going.
  stream->reset();
  auto taken = end_capture_run(*capture);
  // At least seven seconds were fed, yet exactly 220500 samples are kept: five seconds with one
  // sample per stereo frame.
  EXPECT_EQ(taken.samples.size(), 44100u * 5);
  float peak = 0.0f;
  // The count above would also hold for five seconds of zeros; the peak shows that sound arrived.
  for (float v : taken.samples) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.1f);
  EXPECT_EQ(taken.sample_rate, 44100u);
  auto wav = encode_wav(taken.samples, taken.sample_rate);
  ASSERT_TRUE(wav.ok());
  tavrine::test::write_all(dir / "capture.wav", std::string(wav->begin(), wav->end()));
  // soxi reads the header independently of the encoder, so channels, rate and length are confirmed
  // by another program.
  auto info = test::run(fmt::format("soxi '{}'", (dir / "capture.wav").string()));
  EXPECT_NE(info.output.find("Channels       : 1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Sample Rate    : 44100"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("00:00:05.00"), std::string::npos) << info.output;
}

TEST(RecorderWithoutServer, ReportsTheMicrophoneUnavailable) {
  log::ScopedCapture cap;
  TempDir dir;
  tavrine::test::ScopedEnv env;
  // The constructor of PulseServer sets this variable for the whole process, so an earlier test
  // may have left a value. Here it names a socket that nobody listens on.
  env.set("PULSE_SERVER", "unix:" + (dir / "nothing-here").string());
  RecorderOptions o;
  o.encoder.folder = dir / "rec";
  auto rec = AudioRecorder::create(std::move(o));
  // Creating the recorder succeeds without a server; the failure is expected at start().
  ASSERT_TRUE(rec.ok());
  auto st = (*rec)->start(std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "err:error.mic_unavailable");
  EXPECT_TRUE(cap.contains(Level::Error, "No input device available"));
  EXPECT_TRUE(AudioRecorder::list_input_devices().empty());
  // Stopping after a failed start must be possible and gives a result without a file.
  EXPECT_FALSE((*rec)->stop().path());
}

}  // namespace
}  // namespace tavrine::audio
