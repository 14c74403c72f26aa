/*
 * Drives the microphone test and capture streams through a fake input, and checks the WAV bytes
 * made from captured samples. A test opens a stream, pushes blocks into the fake's latest stream,
 * and reads the shared level or capture buffer straight afterwards. Captures are bound to a run:
 * begin_capture_run hands out the run, start_mic_capture takes it, and end_capture_run collects
 * the samples, so that call order matters and blocks from an older run are ignored. The WAV tests
 * read the header and samples back byte by byte.
 */
#include "audio/mic_test.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/fake/fake_audio_input.h"
#include "base/log.h"

namespace tavrine::audio {
namespace {

using log::Level;

// The level and the buffer are shared between the test and the streams it opens. Reading them
// right after deliver relies on the fake running the stream's callback inside that call.
class MicTest : public ::testing::Test {
 protected:
  // The last three strings of a device are its error texts for reading the configuration, building
  // the stream and playing it, in that order.
  void SetUp() override {
    input.add_device({"st", "Stereo", {48000, 2, SampleFormat::F32}, "", "", ""});
    input.add_device({"s16", "Mono16", {16000, 1, SampleFormat::I16}, "", "", ""});
    input.set_default("st");
  }
  FakeAudioInput input;
  std::shared_ptr<Guarded<float>> level = std::make_shared<Guarded<float>>(0.0f);
  std::shared_ptr<Guarded<CaptureBuffer>> capture = std::make_shared<Guarded<CaptureBuffer>>();
};

// The level is five times the RMS of the mono mix, capped at 1. The stereo pairs average to 0 and
// 1, so the RMS is 0.707 and 3.54 is capped to 1; the 16-bit case gives 5 * 0.100006 = 0.50003.
TEST_F(MicTest, MetersTheMonoMix) {
  struct Case {
    const char* name;
    const char* device;
    SampleBlock block;
    float level;
  };
  const float stereo[] = {0.5f, -0.5f, 1.0f, 1.0f};
  const std::int16_t s16[] = {3277, 3277, 3277, 3277};
  const float nan[] = {std::nanf(""), 0.0f};
  // The blocks are views of the arrays above, which therefore have to outlive the loop.
  const Case cases[] = {
      {"stereo float mixes to [0, 1]", "Stereo", std::span<const float>(stereo), std::min(5 * std::sqrt(0.5f), 1.0f)},
      {"16-bit constant 3277", "Mono16", std::span<const std::int16_t>(s16), 5 * 3277.0f / 32768.0f},
      {"NaN reads as full scale", "Stereo", std::span<const float>(nan), 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A start value that no case expects, so a level that was not written would show.
    level->set(0.25f);
    auto stream = start_mic_test(input, c.device, level);
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE(input.latest_stream()->deliver(c.block));
    EXPECT_NEAR(level->get(), c.level, 1e-5);
    // An empty buffer leaves the level as it was.
    ASSERT_TRUE(input.latest_stream()->deliver(SampleBlock(std::span<const float>())));
    EXPECT_NEAR(level->get(), c.level, 1e-5);
  }
}

TEST_F(MicTest, CapturesFiveSecondsOfMonoAtTheDeviceRate) {
  const auto run = begin_capture_run(*capture);
  // Filled after the run begins, because beginning a run empties the buffer. Five seconds at 48000
  // Hz are 240,000 samples, so there is room for 10 of the 100 mono samples delivered next.
  capture->update([](CaptureBuffer& b) { b.samples.assign(239'990, 0.0f); });
  auto stream = start_mic_capture(input, std::nullopt, level, capture, run);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(capture->get().sample_rate, 48000u);
  ASSERT_TRUE(input.latest_stream()->deliver(std::vector<float>(200, 0.5f)));  // 100 mono samples
  auto got = capture->get();
  ASSERT_EQ(got.samples.size(), 240'000u);
  EXPECT_FLOAT_EQ(got.samples.back(), 0.5f);
  ASSERT_TRUE(input.latest_stream()->deliver(std::vector<float>(200, 0.5f)));
  EXPECT_EQ(capture->get().samples.size(), 240'000u) << "the stream runs on, the buffer does not grow";

  const auto s16 = std::vector<std::int16_t>(4, 3277);
  // The full buffer of the first run is gone after this call: the four samples checked below are
  // all that the second run holds.
  const auto run16 = begin_capture_run(*capture);
  auto stream16 = start_mic_capture(input, "Mono16", level, capture, run16);
  ASSERT_TRUE(stream16.ok());
  ASSERT_TRUE(input.latest_stream()->deliver(SampleBlock(std::span<const std::int16_t>(s16))));
  auto taken = end_capture_run(*capture);
  EXPECT_EQ(taken.sample_rate, 16000u);
  ASSERT_EQ(taken.samples.size(), 4u);
  EXPECT_NEAR(taken.samples[0], 0.100006, 1e-6);
}

// Two streams share one buffer here, and the run passed at start decides which of them may write
// to it.
TEST_F(MicTest, AStreamOfAnEndedRunNeverWritesIntoTheNextOne) {
  const auto first = begin_capture_run(*capture);
  auto old_stream = start_mic_capture(input, std::nullopt, level, capture, first);
  ASSERT_TRUE(old_stream.ok());
  auto old = input.latest_stream();
  ASSERT_TRUE(old->deliver(std::vector<float>(20, 0.1f)));

  const auto second = begin_capture_run(*capture);
  auto new_stream = start_mic_capture(input, "Mono16", level, capture, second);
  ASSERT_TRUE(new_stream.ok());
  // The return value tells only that the stream is still running. These 10 mono samples belong to
  // the first run, so the total below stays at 8.
  EXPECT_TRUE(old->deliver(std::vector<float>(20, 0.9f)));  // still running, winding down
  const std::vector<std::int16_t> s16(8, 1000);
  ASSERT_TRUE(input.latest_stream()->deliver(SampleBlock(std::span<const std::int16_t>(s16))));
  auto taken = end_capture_run(*capture);
  EXPECT_EQ(taken.sample_rate, 16000u);
  EXPECT_EQ(taken.samples.size(), 8u);
  // Ending the run moved the samples out and closed it, so even the stream of the latest run finds
  // nowhere to append.
  ASSERT_TRUE(input.latest_stream()->deliver(SampleBlock(std::span<const std::int16_t>(s16))));
  EXPECT_TRUE(capture->get().samples.empty()) << "nothing appends after the run ended";
}

// The metering and capture starts must report the same error for the same device. Unsigned 16-bit
// input is refused here, although the recorder accepts it.
TEST_F(MicTest, ReportsEachWayTheStreamCannotOpen) {
  struct Case {
    const char* name;
    FakeAudioInput::Device device;
    std::string error;
    std::uint32_t rate_after;  // a capture records the rate before the format check
  };
  // A capture whose configuration cannot be read leaves the rate at 48000, the value the buffer
  // had before the start. The other cases show the device's own rate even though the start fails.
  const Case cases[] = {
      {"unsigned 16-bit", {"x", "X", {22050, 1, SampleFormat::U16}, "", "", ""},
       "err:error.unsupported_audio_format|U16", 22050},
      {"32-bit integer", {"x", "X", {44100, 1, SampleFormat::I32}, "", "", ""},
       "err:error.unsupported_audio_format|I32", 44100},
      {"configuration", {"x", "X", {}, "no config", "", ""}, "Input config error: no config", 48000},
      {"build", {"x", "X", {8000, 1, SampleFormat::F32}, "", "busy", ""}, "Build stream error: busy", 8000},
      {"play", {"x", "X", {8000, 1, SampleFormat::F32}, "", "", "refused"}, "Stream play error: refused", 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioInput only;
    only.add_device(c.device);
    only.set_default("x");
    auto test = start_mic_test(only, std::nullopt, level);
    ASSERT_FALSE(test.ok());
    EXPECT_EQ(test.error(), c.error);
    // Gives the case a fresh buffer, so that a rate left by the case before, such as 44100, cannot
    // pass for this one's.
    capture->set(CaptureBuffer{});
    const auto run = begin_capture_run(*capture);
    auto cap = start_mic_capture(only, std::nullopt, level, capture, run);
    ASSERT_FALSE(cap.ok());
    EXPECT_EQ(cap.error(), c.error);
    EXPECT_EQ(capture->get().sample_rate, c.rate_after);
  }
  FakeAudioInput none;
  auto st = start_mic_test(none, std::nullopt, level);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "No input device available");
}

// Unlike the recorder, which warns about a missing name, the microphone test falls back to the
// default without a log record. The two kinds of stream log errors under different prefixes.
TEST_F(MicTest, AnUnknownNameOpensTheDefaultSilentlyAndErrorsAreLogged) {
  log::ScopedCapture cap;
  auto test = start_mic_test(input, "No such microphone", level);
  ASSERT_TRUE(test.ok());
  EXPECT_EQ(input.latest_stream()->device_id(), "st");
  EXPECT_TRUE(cap.records().empty());
  input.latest_stream()->raise_error("unplugged");
  EXPECT_TRUE(cap.contains(Level::Error, "Mic test error: unplugged"));
  auto capture_stream = start_mic_capture(input, std::nullopt, level, capture, begin_capture_run(*capture));
  ASSERT_TRUE(capture_stream.ok());
  input.latest_stream()->raise_error("unplugged");
  EXPECT_TRUE(cap.contains(Level::Error, "Mic capture error: unplugged"));
}

// Samples start after the 44-byte header, low byte first: the bytes FF 7F give 0x7FFF = 32767. The
// bound i + 1 keeps an odd last byte from being read as half a sample.
std::vector<std::int16_t> wav_samples(const std::vector<std::uint8_t>& wav) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(wav[i] | (wav[i + 1] << 8)));
  return out;
}

// Reads four bytes, lowest first: 44 AC 00 00 gives 0xAC44 = 44100. The top byte is widened to
// unsigned before its shift so that it does not land in the sign bit of an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Empty input still succeeds and gives a bare header of 44 bytes.
TEST(EncodeWav, WritesCanonicalSixteenBitMono) {
  struct Case {
    std::vector<float> in;
    std::vector<std::int16_t> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{1.0f, -1.0f, 0.5f}, {32767, -32767, 16383}},
      {{2.0f}, {32767}},
      {{-1.5f}, {-32768}},
      {{std::nanf("")}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    auto wav = encode_wav(c.in, 44100);
    ASSERT_TRUE(wav.ok());
    ASSERT_EQ(wav->size(), 44 + 2 * c.in.size());
    const std::string head(wav->begin(), wav->begin() + 16);
    EXPECT_EQ(head.substr(0, 4), "RIFF");
    EXPECT_EQ(head.substr(8, 8), "WAVEfmt ");
    // The RIFF size leaves out the first 8 bytes: three samples make a file of 50 bytes and a size
    // of 42.
    EXPECT_EQ(u32_at(*wav, 4), wav->size() - 8);
    EXPECT_EQ(u32_at(*wav, 16), 16u);
    // Two neighbouring 16-bit fields are read as one word, the first in the low half.
    EXPECT_EQ(u32_at(*wav, 20), 1u | (1u << 16));  // PCM, one channel
    EXPECT_EQ(u32_at(*wav, 24), 44100u);
    // Bytes per second: 44100 samples of 2 bytes each. The next word holds 2 bytes per frame and
    // 16 bits per sample.
    EXPECT_EQ(u32_at(*wav, 28), 88200u);
    EXPECT_EQ(u32_at(*wav, 32), 2u | (16u << 16));
    EXPECT_EQ(std::string(wav->begin() + 36, wav->begin() + 40), "data");
    EXPECT_EQ(u32_at(*wav, 40), 2 * c.in.size());
    EXPECT_EQ(wav_samples(*wav), c.out);
  }
}

}  // namespace
}  // namespace tavrine::audio
