/*
 * Tests the recorder from the device callback to the finished Ogg Opus file, with a fake input, a
 * scripted voice detector and real threads. The first tests call the sample helpers directly; the
 * fixture tests start a recording, deliver blocks through the fake's latest stream, stop, and
 * check the result, the log and the files left on disk. Much of it concerns what outlives a
 * recording: a stream is cached for the next start, dropped after an error or a change of device,
 * and a file lives only as long as its result. Tests that watch the shutdown destroy the recorder
 * first and then join its worker.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/fake/fake_audio_input.h"
#include "base/log.h"
#include "fake_vad.h"
#include "joining_spawner.h"
#include "support/fake_clock.h"
#include "support/ogg_reader.h"
#include "support/temp_dir.h"

namespace tavrine::audio {
namespace {

using log::Level;

// The count is of interleaved values, not frames: 960 values are 480 stereo frames, or 10 ms at
// 48000 Hz.
std::vector<float> block(std::size_t values, float value) { return std::vector<float>(values, value); }

// The level here is taken from the raw interleaved values, whereas the microphone test meters the
// mono mix. Samples opposed in two channels thus cancel in the recording but still move the meter.
TEST(ProcessSamples, MixesToMonoMetersTheRawBlockAndCapsTheBacklog) {
  struct Case {
    const char* name;
    std::vector<float> block;
    std::uint16_t channels;
    std::size_t already, cap;
    std::vector<float> appended;
    float level;
  };
  // In the three-channel case the last group holds only 0.6, which divided by 3 gives 0.2. With 98
  // samples waiting and a cap of 100, two of three are taken and the rest is dropped. A constant
  // 0.1 has an RMS of 0.1 and meters 0.5.
  const Case cases[] = {
      {"stereo pairs are averaged; the level uses every value", {0.5f, -0.5f, 1.0f, 1.0f}, 2, 0, 100, {0.0f, 1.0f}, 1.0f},
      {"a short last group still divides by the channel count", {0.3f, 0.3f, 0.3f, 0.6f}, 3, 0, 100, {0.3f, 0.2f},
       std::min(std::sqrt((0.09f * 3 + 0.36f) / 4) * 5, 1.0f)},
      {"mono as it is", {0.1f, -0.1f}, 1, 0, 100, {0.1f, -0.1f}, 0.5f},
      {"only the room left under the cap", {0.1f, 0.1f, 0.1f}, 1, 98, 100, {0.1f, 0.1f}, 0.5f},
      {"a full buffer takes nothing, the level still moves", {0.1f}, 1, 100, 100, {}, 0.5f},
      {"an empty block meters zero", {}, 1, 0, 100, {}, 0.0f},
      {"NaN meters full scale", {std::nanf("")}, 1, 0, 100, {std::nanf("")}, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The samples already waiting are 9.0, a value no case appends, so an offset error in the
    // comparison below would show.
    Guarded<std::vector<float>> buffer(std::vector<float>(c.already, 9.0f));
    Guarded<Levels> levels;
    // The newest level is at the back. Marking it 0.75 among 0.25s shows the shift: after one
    // block it must be in the place before last.
    levels.update([](Levels& l) { l.fill(0.25f); l.back() = 0.75f; });
    std::vector<float> scratch;
    process_samples(c.block, c.channels, buffer, levels, c.cap, scratch);
    auto got = buffer.get();
    ASSERT_EQ(got.size(), c.already + c.appended.size());
    for (std::size_t i = 0; i < c.appended.size(); ++i) {
      // NaN compares unequal even to itself, so it needs its own check.
      if (std::isnan(c.appended[i])) EXPECT_TRUE(std::isnan(got[c.already + i]));
      else EXPECT_FLOAT_EQ(got[c.already + i], c.appended[i]);
    }
    auto l = levels.get();
    EXPECT_FLOAT_EQ(l.back(), c.level);
    EXPECT_FLOAT_EQ(l[kLevelCount - 2], 0.75f);  // the previous newest moved one place forward
    EXPECT_FLOAT_EQ(l.front(), 0.25f);
  }
}

// Integer samples are scaled by 32768, so -32768 gives exactly -1 while 32767 stays just below 1.
// Each converted result is copied into a vector before the next call is given the same scratch.
TEST(AsFloat, ConvertsEachDeviceFormat) {
  std::vector<float> scratch;
  const std::int16_t s16[] = {-32768, 0, 16384, 32767};
  auto f = as_float(SampleBlock(std::span<const std::int16_t>(s16)), scratch);
  EXPECT_EQ(std::vector<float>(f.begin(), f.end()), (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
  // Unsigned samples are centred on 32768 first: 49152 - 32768 = 16384, which is 0.5.
  const std::uint16_t u16[] = {0, 32768, 49152};
  f = as_float(SampleBlock(std::span<const std::uint16_t>(u16)), scratch);
  EXPECT_EQ(std::vector<float>(f.begin(), f.end()), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
  // Float input keeps its values even outside the range from -1 to 1.
  const float f32[] = {0.25f, -2.0f};
  f = as_float(SampleBlock(std::span<const float>(f32)), scratch);
  EXPECT_EQ(f.data(), f32);  // no copy
}

// Two devices that differ in rate and channel count, with the stereo one as default. A recorder
// made in a test is a local of that test, so it is destroyed and its worker told to stop before
// the fixture goes.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input->add_device({"mic-a", "Mic A", {48000, 2, SampleFormat::F32}, "", "", ""});
    input->add_device({"mic-b", "Mic B", {16000, 1, SampleFormat::F32}, "", "", ""});
    input->set_default("mic-a");
  }
  // The options hold plain pointers to the fixture's clock, detector and spawner, so the recorder
  // must not outlive the fixture. The timeout is how long a caller waits for the worker's answer.
  std::unique_ptr<AudioRecorder> make(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    RecorderOptions o;
    o.input = input;
    o.encoder.folder = dir.path() / "rec";
    o.encoder.clock = &clock;
    o.encoder.vad_engine = &vad;
    o.spawner = &spawner;
    o.reply_timeout = timeout;
    auto r = AudioRecorder::create(std::move(o));
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  // One second of a stereo 48 kHz device in 10 ms blocks.
  void feed_second(float value = 0.1f) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    auto s = input->latest_stream();
    ASSERT_TRUE(s);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->deliver(block(960, value)));
  }
  std::size_t files() const {
    // A directory_iterator on a folder that does not exist throws, so the time before the first
    // recording is counted as no files.
    if (!std::filesystem::exists(dir / "rec")) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir / "rec"), {}));
  }

  // Members are destroyed in reverse order. The spawner comes after the folder, clock and
  // detector, so its destructor joins the worker while these still exist.
  tavrine::test::TempDir dir;
  tavrine::test::FakeClock clock;
  test::FakeVadEngine vad;
  test::JoiningSpawner spawner;
  std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
  log::ScopedCapture cap;
};

// The detector answers 0.9 on its first step and 0 afterwards, and that single step is enough for
// the recording to count as speech.
TEST_F(RecorderTest, RecordsAndKeepsTheStreamReadyForTheNextRecording) {
  vad.inferer.probabilities = {0.9f};
  auto rec = make();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  EXPECT_TRUE(cap.contains(Level::Info, "Input device: Mic A"));
  EXPECT_TRUE(cap.contains(Level::Info, "Recording: 48000Hz, 2ch, F32"));
  EXPECT_TRUE(cap.contains(Level::Info, "Recording started (new stream, streaming encoder active)"));
  feed_second(0.1f);
  EXPECT_NEAR(rec->get_levels().back(), 0.5f, 1e-5);

  std::filesystem::path first_path;
  {
    // The inner scope ends the life of the result, which the check after it depends on.
    RecordingResult r = rec->stop();
    ASSERT_TRUE(r.path());
    first_path = *r.path();
    EXPECT_DOUBLE_EQ(r.duration_secs(), 1.0);
    EXPECT_TRUE(r.has_speech());
    // Read after stop, when the encoder has handled the whole backlog: 48000 frames at a step of 3
    // make 16000 samples.
    EXPECT_EQ(rec->samples_16k().load(), 16000u);
    EXPECT_FALSE(rec->encoder_failed().load());
    EXPECT_EQ(tavrine::test::check_ogg_opus(tavrine::test::read_all(first_path)), "");
    EXPECT_FALSE(input->latest_stream()->playing());
    EXPECT_TRUE(cap.contains(Level::Info, "Recording stopped"));
    EXPECT_TRUE(cap.contains(Level::Info, "Streaming encode done: \"" + first_path.filename().string() +
                                              "\", has_speech=true, 1.0s"));
  }
  EXPECT_FALSE(std::filesystem::exists(first_path)) << "dropping the result deletes its file";

  // The second recording plays the same stream again, with fresh levels and counter.
  vad.inferer = {};
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  EXPECT_TRUE(cap.contains(Level::Info, "Recording started (reused cached stream)"));
  EXPECT_EQ(input->streams_built(), 1u);
  EXPECT_FLOAT_EQ(rec->get_levels().back(), 0.0f);
  EXPECT_EQ(rec->samples_16k().load(), 0u);
  auto s = input->latest_stream();
  // Half a second of silence: 50 blocks of 10 ms. The detector was replaced by one with no
  // scripted probabilities, so it answers 0 at each step and no speech is found.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s->deliver(block(960, 0.0f)));
  RecordingResult r = rec->stop();
  ASSERT_TRUE(r.path());
  EXPECT_DOUBLE_EQ(r.duration_secs(), 0.5);
  EXPECT_FALSE(r.has_speech());
}

// The running count of built streams tells reuse from rebuild: it stays the same when the cached
// stream serves the new start and grows by one when it does not.
TEST_F(RecorderTest, ChoosesTheDeviceAndRebuildsWhenItChanges) {
  auto rec = make();
  struct Step {
    const char* name;
    std::optional<std::string> device;
    std::optional<std::string> new_default;
    std::string stream_on;
    std::size_t streams_built;
    const char* log;
  };
  // The cache is compared by the name of the device actually opened. After a fallback it holds Mic
  // A, which does not match the request for Nope, so the same request builds again, giving streams
  // 3 and 4.
  const Step steps[] = {
      {"a named device", "Mic B", std::nullopt, "mic-b", 1, "Recording started (new stream, streaming encoder active)"},
      {"the same name reuses", "Mic B", std::nullopt, "mic-b", 1, "Recording started (reused cached stream)"},
      {"the default is another device", std::nullopt, std::nullopt, "mic-a", 2, "Input device: Mic A"},
      {"the default again reuses", std::nullopt, std::nullopt, "mic-a", 2, "Recording started (reused cached stream)"},
      {"a missing name falls back to the default", "Nope", std::nullopt, "mic-a", 3,
       "Device 'Nope' not found, using default"},
      {"and does so again, since the cache holds the real name", "Nope", std::nullopt, "mic-a", 4,
       "Device 'Nope' not found, using default"},
      {"a changed default is followed", std::nullopt, "mic-b", "mic-b", 5, "Input device: Mic B"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Without this, a message from an earlier step could satisfy the log check of a later one.
    cap.clear();
    if (step.new_default) input->set_default(step.new_default);
    ASSERT_TRUE(rec->start(step.device).ok());
    EXPECT_EQ(input->latest_stream()->device_id(), step.stream_on);
    EXPECT_EQ(input->streams_built(), step.streams_built);
    EXPECT_TRUE(cap.contains(step.log));
    rec->stop();
  }
}

// One recorder goes through all the failures in turn, so a start that left something behind would
// disturb the next case or the successful start at the end.
TEST_F(RecorderTest, ReportsEachWayAStartCanFail) {
  struct Case {
    const char* name;
    FakeAudioInput::Device device;
    std::string error;
  };
  const Case cases[] = {
      {"configuration", {"x", "X", {}, "no config", "", ""}, "Input config error: no config"},
      {"32-bit integer samples", {"x", "X", {48000, 1, SampleFormat::I32}, "", "", ""},
       "err:error.unsupported_audio_format|I32"},
      {"8-bit samples", {"x", "X", {8000, 1, SampleFormat::U8}, "", "", ""}, "err:error.unsupported_audio_format|U8"},
      {"double samples", {"x", "X", {48000, 1, SampleFormat::F64}, "", "", ""}, "err:error.unsupported_audio_format|F64"},
      {"build", {"x", "X", {}, "", "device busy", ""}, "Build stream error: device busy"},
      {"play", {"x", "X", {}, "", "", "cannot start"}, "Stream play error: cannot start"},
  };
  auto rec = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the id x, so the device of the previous case has to go before the new one is
    // added.
    input->remove_device("x");
    input->add_device(c.device);
    input->set_default("x");
    auto st = rec->start(std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(files(), 0u);
  }
  // With no default at all the caller gets an error key, while the log carries the plain sentence.
  input->set_default(std::nullopt);
  auto st = rec->start(std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "err:error.mic_unavailable");
  EXPECT_TRUE(cap.contains(Level::Error, "No input device available"));
  // Nothing was cached by the failures: a working default builds a new stream.
  input->set_default("mic-b");
  // Counted from here because failed starts may have built streams of their own.
  const auto built = input->streams_built();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  EXPECT_EQ(input->streams_built(), built + 1);
}

// 160 samples at 16000 Hz are 10 ms. The value 3277 is about 0.1 of full scale, so the meter shows
// about 0.5.
TEST_F(RecorderTest, AcceptsSixteenBitDevices) {
  input->add_device({"s16", "S16", {16000, 1, SampleFormat::I16}, "", "", ""});
  input->add_device({"u16", "U16", {16000, 1, SampleFormat::U16}, "", "", ""});
  auto rec = make();
  ASSERT_TRUE(rec->start("S16").ok());
  const std::vector<std::int16_t> s16(160, 3277);
  ASSERT_TRUE(input->latest_stream()->deliver(SampleBlock(std::span<const std::int16_t>(s16))));
  EXPECT_NEAR(rec->get_levels().back(), 0.5, 1e-3);
  EXPECT_DOUBLE_EQ(rec->stop().duration_secs(), 0.01);
  ASSERT_TRUE(rec->start("U16").ok());
  // 32768 is the midpoint of the unsigned format, so this block is silence and meters zero.
  const std::vector<std::uint16_t> u16(160, 32768);
  ASSERT_TRUE(input->latest_stream()->deliver(SampleBlock(std::span<const std::uint16_t>(u16))));
  EXPECT_FLOAT_EQ(rec->get_levels().back(), 0.0f);
}

TEST_F(RecorderTest, HoldsAtMostSixtySecondsOfMonoBacklogAtTheDeviceRate) {
  // One block larger than the backlog arrives before the encoder can drain anything: what
  // lies beyond 60 seconds of mono samples at the device's own rate is dropped.
  input->add_device({"slow", "Slow", {8000, 2, SampleFormat::F32}, "", "", ""});
  auto rec = make();
  ASSERT_TRUE(rec->start("Slow").ok());
  // The cap is 8000 * 60 = 480,000 mono samples, and the block holds 800 frames more, a tenth of a
  // second. It has to come as a single block: with small ones the encoder could drain the backlog
  // in between and nothing would be dropped.
  ASSERT_TRUE(input->latest_stream()->deliver(block(2 * (8000 * 60 + 800), 0.0f)));
  RecordingResult r = rec->stop();
  ASSERT_TRUE(r.path());
  EXPECT_DOUBLE_EQ(r.duration_secs(), 60.0);
}

// A stop with nothing running is not an error: it logs a warning and returns a result with no path
// and a duration of zero.
TEST_F(RecorderTest, StopWithoutARecordingGivesTheEmptyResult) {
  auto rec = make();
  RecordingResult r = rec->stop();
  EXPECT_FALSE(r.path());
  EXPECT_EQ(r.duration_secs(), 0.0);
  EXPECT_FALSE(r.has_speech());
  EXPECT_TRUE(cap.contains(Level::Warn, "No encoder thread running at stop"));
}

// The error does not end the recording by itself. What came in before it is still encoded, and
// stop is the call that returns it and lets go of the broken stream.
TEST_F(RecorderTest, AStreamErrorKeepsThePartialRecordingAndDropsTheStream) {
  auto rec = make();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  feed_second();
  auto lost = input->latest_stream();
  lost->raise_error("device unplugged");
  // After the error the stream takes no more blocks, so the duration below stays at the one second
  // fed before.
  EXPECT_FALSE(lost->deliver(block(960, 0.1f)));
  RecordingResult r = rec->stop();
  ASSERT_TRUE(r.path());
  EXPECT_DOUBLE_EQ(r.duration_secs(), 1.0);
  EXPECT_TRUE(cap.contains(Level::Error, "Audio stream error: device unplugged"));
  EXPECT_TRUE(cap.contains(Level::Warn, "Audio stream reported errors during this recording (device disconnect?) — "
                                        "audio may be partial; dropping cached stream"));
  EXPECT_TRUE(lost->closed());
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  // The stream of the lost device must not be reused, so this start builds the second one.
  EXPECT_EQ(input->streams_built(), 2u);
}

// The first recording is never stopped by its caller, so nobody receives its result, and the new
// start has to end it and remove its file.
TEST_F(RecorderTest, ANewStartEndsAStaleRecordingAndDeletesItsFile) {
  auto rec = make();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  feed_second();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  EXPECT_TRUE(cap.contains(Level::Warn, "Start received while previous encoder still active; stopping stale encoder"));
  // Nothing was delivered after the second start, so a duration of one second here would mean that
  // samples of the stale recording had leaked in. An empty recording still has a file.
  RecordingResult r = rec->stop();
  EXPECT_DOUBLE_EQ(r.duration_secs(), 0.0);
  ASSERT_TRUE(r.path());
  EXPECT_EQ(files(), 1u);  // only the new recording's file
}

// The stream is obtained before the encoder thread is started, so a refused thread leaves a stream
// to deal with. What happens to it depends on whether it was new or came from the cache.
TEST_F(RecorderTest, AnEncoderThreadThatCannotStartFailsTheStart) {
  spawner.refuse_name = "opus-encoder";
  auto rec = make();
  auto st = rec->start(std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to spawn encoder thread: Resource temporarily unavailable");
  EXPECT_TRUE(cap.contains(Level::Error, "Failed to spawn encoder thread: Resource temporarily unavailable"));
  EXPECT_TRUE(input->latest_stream()->closed()) << "a new stream is dropped again";

  // The name is changed only between calls to the recorder: the spawner reads it whenever a thread
  // is started, and this write takes no lock.
  spawner.refuse_name.clear();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  rec->stop();
  spawner.refuse_name = "opus-encoder";
  st = rec->start(std::nullopt);
  ASSERT_FALSE(st.ok());
  auto kept = input->latest_stream();
  EXPECT_FALSE(kept->closed()) << "a reused stream stays cached, paused";
  EXPECT_FALSE(kept->playing());
  // The first build was dropped with its failed start and the second served the successful one.
  // The last start reused that one, so there is no third.
  EXPECT_EQ(input->streams_built(), 2u);
}

// With a timeout of zero and the build held back, the caller gives up while the worker is still
// opening the stream. The worker then completes the start, finds nobody waiting and has to undo
// it.
TEST_F(RecorderTest, AStartWhoseCallerGaveUpIsUndone) {
  auto rec = make(std::chrono::milliseconds(0));
  input->hold_builds();
  auto st = rec->start(std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Recorder start timed out");
  // Makes sure the worker has reached the build before it is released, so that the late start
  // really runs.
  input->wait_for_held_build();
  input->release_builds();
  rec.reset();  // Shutdown queues behind the late start
  // The worker ends only after the recorder is destroyed, so joining before the reset would wait
  // for ever. Joining before the checks makes the late start and its undoing complete by then.
  spawner.join_workers();
  auto s = input->latest_stream();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->plays(), 1);
  EXPECT_EQ(s->pauses(), 1) << "the microphone was paused as soon as the answer found nobody";
  EXPECT_TRUE(cap.contains(Level::Warn, "Start answered after its caller gave up; stopping that recording"));
  EXPECT_EQ(files(), 0u);
}

// The recorder is destroyed without a stop, so no result exists to own the file and the shutdown
// has to remove it.
TEST_F(RecorderTest, ShutdownEndsARunningRecordingAndItsFile) {
  auto rec = make();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  feed_second();
  rec.reset();
  // The worker is detached from the recorder, so destroying the recorder alone does not show that
  // the shutdown is finished.
  spawner.join_workers();
  EXPECT_TRUE(cap.contains(Level::Info, "Recorder worker shutdown"));
  EXPECT_TRUE(input->latest_stream()->closed());
  EXPECT_EQ(files(), 0u);
}

TEST_F(RecorderTest, NamesTheThreads) {
  auto rec = make();
  ASSERT_TRUE(rec->start(std::nullopt).ok());
  rec->stop();
  // The worker starts once in create and the encoder at the start of the recording. The spawner
  // notes a name only when it does not refuse it.
  EXPECT_EQ(spawner.names(), (std::vector<std::string>{"audio-recorder", "opus-encoder"}));
  spawner.refuse_name = "audio-recorder";
  RecorderOptions o;
  o.input = input;
  o.spawner = &spawner;
  // The worker is started inside create, so a refusal is reported there and not at the first
  // start.
  auto failed = AudioRecorder::create(std::move(o));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to spawn audio recorder thread: Resource temporarily unavailable");
}

// A device whose name cannot be read is left out and the others keep their order. A failed
// enumeration gives an empty list, which a caller cannot tell from having no devices.
TEST(ListInputDevices, NamesReadableDevicesInOrder) {
  FakeAudioInput input;
  input.add_device({"a", "First", {}, "", "", ""});
  input.add_device({"b", std::nullopt, {}, "", "", ""});
  input.add_device({"c", "Third", {}, "", "", ""});
  EXPECT_EQ(AudioRecorder::list_input_devices(input), (std::vector<std::string>{"First", "Third"}));
  input.set_enumeration_error("server gone");
  EXPECT_TRUE(AudioRecorder::list_input_devices(input).empty());
}

}  // namespace
}  // namespace tavrine::audio
