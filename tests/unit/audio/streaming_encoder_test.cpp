/*
 * Runs synthetic tones through the streaming encoder and checks the Ogg Opus file that comes out.
 * The fixture's encode() makes the usual trip of create, feed in blocks and finish, then reads the
 * file back and parses it, so a test can compare raw bytes, pages, packets or the returned record.
 * A fake clock and a fake speech detector, both owned by the fixture, stand behind it; the
 * detector keeps its state from one encode() to the next unless a test resets it. Other tests
 * drive the encoder directly to see refused folders, an abandoned run, a write error and the
 * thread body.
 */
#include "audio/streaming_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <numbers>

#include "fake_vad.h"
#include "support/fake_clock.h"
#include "support/ogg_reader.h"
#include "support/temp_dir.h"

namespace tavrine::audio {
namespace {

using tavrine::test::check_ogg_opus;
using tavrine::test::OggStream;
using tavrine::test::read_all;
using tavrine::test::read_ogg;
using tavrine::test::TempDir;

// Index over rate is the time in seconds, so one hz gives the same pitch at any rate; 440 Hz at
// 16000 repeats about every 36 samples. amp is not limited: 1.4 yields peaks beyond full scale.
std::vector<float> tone(std::size_t n, std::uint32_t rate, double hz = 440.0, double amp = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return v;
}

// The iterator throws on a missing folder, so that case is answered first and counts as empty.
std::size_t files_in(const std::filesystem::path& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// One recording through the encoder, in blocks of `block` samples.
struct Encoded {
  EncodedRecording rec;
  std::string bytes;
  OggStream ogg;
};

class EncoderTest : public ::testing::Test {
 protected:
  // The samples come by value because feed() takes a mutable span; the caller's vector stays
  // intact for a second run. block must not be zero, or the loop would not advance. With no
  // samples the loop is skipped and finish() follows create() directly.
  Encoded encode(std::uint32_t rate, std::vector<float> samples, std::size_t block = 480) {
    auto enc = StreamingEncoder::create(rate, settings());
    EXPECT_TRUE(enc.ok()) << (enc.ok() ? "" : enc.error());
    for (std::size_t at = 0; at < samples.size(); at += block) {
      // The last block may be shorter: 1000 samples in blocks of 480 go in as 480, 480 and 40.
      std::span<float> part(samples.data() + at, std::min(block, samples.size() - at));
      EXPECT_TRUE((*enc)->feed(part).ok());
    }
    auto done = (*enc)->finish();
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error());
    Encoded out{*done, read_all(done->path), {}};
    out.ogg = read_ogg(out.bytes);
    return out;
  }
  // The settings point into the fixture, so an encoder made from them must not outlive it. The
  // "rec" folder is not created here; that is left to the encoder.
  EncoderSettings settings() {
    EncoderSettings s;
    s.folder = dir.path() / "rec";
    s.clock = &clock;
    s.vad_engine = &engine;
    return s;
  }
  TempDir dir;
  tavrine::test::FakeClock clock;
  test::FakeVadEngine engine;
};

// Builds a page independently of libogg.
std::string page(std::uint8_t flags, std::int64_t granule, std::uint32_t seq, const std::string& packet) {
  std::string p = "OggS";
  p.push_back(0);
  p.push_back(static_cast<char>(flags));
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>(static_cast<std::uint64_t>(granule) >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(0);  // serial 0
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>(seq >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(0);  // CRC, filled in below
  p.push_back(1);
  p.push_back(static_cast<char>(packet.size()));
  p += packet;
  // The checksum is taken while its own field is still zero, as Ogg demands, and then stored in
  // bytes 22 to 25, low byte first. Offset 22 is what precedes it: 4 + 1 + 1 + 8 + 4 + 4.
  std::uint32_t crc = tavrine::test::ogg_crc(p);
  for (int i = 0; i < 4; ++i) p[22 + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
  return p;
}

// The explicit lengths matter: built from the bare literal, each string would end at its first
// zero byte.
const std::string kOpusHead("OpusHead\x01\x01\x38\x01\x80\x3e\x00\x00\x00\x00\x00", 19);
const std::string kOpusTags("OpusTags\x07\x00\x00\x00tavrine\x00\x00\x00\x00", 23);

// A recording without samples still gets both header pages but no audio page, and neither page
// carries the end-of-stream flag.
TEST_F(EncoderTest, WritesTheTwoHeaderPagesByteForByte) {
  Encoded e = encode(16000, {});
  EXPECT_EQ(e.bytes, page(0x02, 0, 0, kOpusHead) + page(0x00, 0, 1, kOpusTags));
  EXPECT_EQ(e.rec.duration_secs, 0.0);
  EXPECT_FALSE(e.rec.has_speech);
  EXPECT_EQ(e.rec.path.filename(), recording_file_name(static_cast<std::uint64_t>(::getpid()),
                                                       unix_ms(clock.wall_now())));
}

// Granules count at 48 kHz whatever the input rate, so a 320-sample frame at 16 kHz advances them
// by 960, on top of a fixed 312. In the third case 1700 samples need six frames, and the last page
// ends at 312 + 5760 = 6072. Padding shows in the granule but not in duration_secs, which stays
// 1700 / 16000.
TEST_F(EncoderTest, PlacesGranulesAndPageCutsAsTheFramesRequire) {
  struct Case {
    const char* name;
    std::size_t samples;          // at 16 kHz
    std::size_t audio_packets;
    std::vector<std::int64_t> page_granules;  // of the audio pages
  };
  const Case cases[] = {
      {"a short take is one padded frame ending the stream", 100, 1, {312 + 960}},
      {"an exact frame", 320, 1, {312 + 960}},
      {"first packet alone on its page, then the rest ending the stream", 320 * 5 + 100, 6,
       {312 + 960, 312 + 3 * 320 * 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode(16000, tone(c.samples, 16000));
    ASSERT_EQ(check_ogg_opus(e.bytes), "");
    ASSERT_EQ(e.ogg.packets.size(), 2 + c.audio_packets);
    ASSERT_EQ(e.ogg.pages.size(), 2 + c.page_granules.size());
    for (std::size_t i = 0; i < c.page_granules.size(); ++i)
      EXPECT_EQ(e.ogg.pages[2 + i].granule, c.page_granules[i]) << "audio page " << i;
    // 0x04 is the end-of-stream flag on its own; the page neither continues a packet nor begins
    // the stream.
    EXPECT_EQ(e.ogg.pages.back().flags, 0x04);
    EXPECT_EQ(e.ogg.packets[2].last_page, 2u);  // the audio starts on the third page
    EXPECT_DOUBLE_EQ(e.rec.duration_secs, static_cast<double>(c.samples) / 16000.0);
  }
}

TEST_F(EncoderTest, CutsLongStreamsAtTwoHundredFiftyFiveLacingValues) {
  // If each packet takes one lacing value, page 3 holds audio packets 2 to 256, since the first
  // has a page to itself. Its granule is then 312 + 960 * 256 = 246072.
  Encoded e = encode(16000, tone(16000 * 20, 16000, 300, 0.3));  // 1000 frames
  ASSERT_EQ(check_ogg_opus(e.bytes), "");
  ASSERT_EQ(e.ogg.packets.size(), 2u + 1000u);
  // Pages between the first audio page and the last are full and carry the granule of the
  // last packet that ends on them.
  for (std::size_t i = 3; i + 1 < e.ogg.pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e.ogg.pages[i].lacing.size(), 255u);
    std::size_t last = 0;
    for (std::size_t k = 0; k < e.ogg.packets.size(); ++k)
      if (e.ogg.packets[k].last_page == i) last = k;
    // Packet k (k >= 2) is audio packet k - 1, with granule 312 + 960 * (k - 1).
    EXPECT_EQ(e.ogg.pages[i].granule, 312 + 960 * static_cast<std::int64_t>(last - 1));
  }
  EXPECT_EQ(e.ogg.pages.back().granule, 312 + 3 * 320 * 1000);
}

TEST_F(EncoderTest, EncodesExactlyTheClampedSixteenBitFrames) {
  // At 16 kHz nothing is filtered or interpolated, so the packets must be what libopus makes
  // of the clamped PCM, zero-padded at the end.
  auto samples = tone(320 * 3 + 17, 16000, 440, 1.4);  // peaks above full scale
  // Blocks of 333 do not line up with the 320-sample frames, so frames have to be assembled across
  // feed() calls. The 977 samples fill three frames and 17 samples of a fourth.
  Encoded e = encode(16000, samples, 333);
  int err = 0;
  // One reference encoder serves all four frames because Opus carries state from frame to frame; a
  // new one per frame would give other bytes.
  OpusEncoder* ref = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_encoder_ctl(ref, OPUS_SET_BITRATE(24000));
  std::vector<std::int16_t> pcm(320 * 4, 0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Clamping comes before the cast, as converting an out-of-range float is undefined. Values in
    // range are truncated toward zero: 0.5 becomes 16383.5 and then 16383, so a rounding encoder
    // would not match.
    const float v = samples[i] * 32767.0f;
    pcm[i] = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : static_cast<std::int16_t>(v);
  }
  ASSERT_EQ(e.ogg.packets.size(), 2u + 4u);
  for (int f = 0; f < 4; ++f) {
    unsigned char buf[4000];
    int n = opus_encode(ref, pcm.data() + 320 * f, 320, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(e.ogg.packets[2 + static_cast<std::size_t>(f)].data,
              std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)))
        << "frame " << f;
  }
  opus_encoder_destroy(ref);
  // The detector hears the samples unclipped.
  bool saw_above_one = false;
  for (const auto& in : engine.inferer.inputs)
    for (float s : in) saw_above_one = saw_above_one || s > 1.0f;
  EXPECT_TRUE(saw_above_one);
}

// The block size must leave no trace in the output. At 48 kHz the 96000 samples go in once as a
// single block and once as 217 blocks of 441 and a rest of 303, so anything kept between feed()
// calls has to carry over exactly.
TEST_F(EncoderTest, GivesTheSameFileHoweverTheDeviceDeliversTheSamples) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(rate);
    auto samples = tone(rate * 2, rate, 1000, 0.4);
    Encoded whole = encode(rate, samples, samples.size());
    Encoded pieces = encode(rate, samples, 441);
    EXPECT_EQ(whole.bytes, pieces.bytes);
    EXPECT_DOUBLE_EQ(whole.rec.duration_secs, 2.0);
  }
}

TEST_F(EncoderTest, ReportsTheDetectorVerdict) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::string session_error;
    std::size_t samples;
    bool has_speech;
  };
  // One second at 16 kHz holds 31 whole chunks of 512, so the second probability is reached. The
  // 400 samples of the last case fill no chunk, so its 0.9 is never asked for.
  const Case cases[] = {
      {"speech heard", {0.1f, 0.9f}, "", 16000, true},
      {"silence", {}, "", 16000, false},
      {"detector unavailable counts as speech", {}, "ONNX Runtime not available", 16000, true},
      {"too short to evaluate", {0.9f}, "", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is shared by all cases of this loop, so recorded calls and probabilities of the
    // previous one have to go first.
    engine.inferer = {};
    engine.inferer.probabilities = c.probabilities;
    engine.session_error = c.session_error;
    Encoded e = encode(16000, tone(c.samples, 16000));
    EXPECT_EQ(e.rec.has_speech, c.has_speech);
  }
}

TEST_F(EncoderTest, KeepsTheRecordingPrivate) {
  // encode() has already destroyed its encoder here, so a finished recording outlives the object
  // that wrote it.
  Encoded e = encode(16000, tone(1000, 16000));
  struct stat st{};
  ASSERT_EQ(::stat(e.rec.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(e.rec.path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder with loose permissions is tightened.
  ASSERT_EQ(::chmod((dir.path() / "rec").c_str(), 0755), 0);
  encode(16000, {});
  ASSERT_EQ(::stat((dir.path() / "rec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EncoderTest, RefusesAPlantedSymlinkAndLeavesNothingBehind) {
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "rec");
  auto enc = StreamingEncoder::create(16000, settings());
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(enc.error().starts_with("OGG temp file create error: ")) << enc.error();
  EXPECT_EQ(files_in(dir / "elsewhere"), 0u);

  // This removes the link itself, not the folder it points to, and frees the name for the second
  // case.
  std::filesystem::remove(dir / "rec");
  tavrine::test::write_all(dir / "rec", "a file, not a folder");
  enc = StreamingEncoder::create(16000, settings());
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(enc.error().starts_with("OGG temp file create error: ")) << enc.error();
}

TEST_F(EncoderTest, AnUnfinishedOrFailedRunRemovesItsFile) {
  {
    auto enc = StreamingEncoder::create(48000, settings());
    ASSERT_TRUE(enc.ok());
    auto samples = tone(48000, 48000);
    ASSERT_TRUE((*enc)->feed(samples).ok());
    // The file is already there while the run is going on; leaving the scope without finish() is
    // what deletes it.
    EXPECT_EQ(files_in(dir / "rec"), 1u);
  }
  EXPECT_EQ(files_in(dir / "rec"), 0u);
}

// A full disk, simulated with a file-size limit in a process of its own.
int encode_past_the_size_limit(const std::filesystem::path& folder) {
  // By default the signal would kill the process at the limit; ignored, it lets the write fail
  // with an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = 16384;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  test::FakeVadEngine fake;
  EncoderSettings s;
  s.folder = folder;
  s.vad_engine = &fake;
  auto enc = StreamingEncoder::create(16000, s);
  if (!enc.ok()) return 2;
  // Thirty seconds at about 24 kbit/s would come to some 90 KB, well past the 16 KB limit.
  auto samples = tone(16000 * 30, 16000, 300, 0.8);
  std::string error;
  for (std::size_t at = 0; at < samples.size() && error.empty(); at += 160) {
    auto st = (*enc)->feed(std::span<float>(samples.data() + at, 160));
    if (!st) error = st.error();
  }
  // Output may still be pending after the last feed(), so the error is allowed to surface in
  // finish() as well.
  if (error.empty()) {
    auto done = (*enc)->finish();
    if (!done) error = done.error();
  }
  // The encoder is destroyed before the folder is counted, so its own removal of the file is
  // included.
  enc->reset();
  std::fprintf(stderr, "error: %s\n", error.c_str());
  return error.starts_with("OGG write error: ") && files_in(folder) == 0 ? 0 : 1;
}

TEST_F(EncoderTest, AWriteErrorEndsTheRunWithoutAFile) {
  // In this style the child runs the test binary afresh, so the lowered limit and the ignored
  // signal stay out of the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(encode_past_the_size_limit(dir.path() / "rec")), ::testing::ExitedWithCode(0),
              "OGG write error");
}

TEST_F(EncoderTest, TheThreadBodyDrainsUntilStopAndFlagsFailures) {
  EncoderRun run;
  run.buffer = std::make_shared<SampleBuffer>(tone(48000, 48000));
  run.device_rate = 48000;
  // With stop already set, a loop that tested it before reading would lose the whole second of
  // audio; the 16000 samples counted below show that it is drained first.
  run.stop = std::make_shared<std::atomic<bool>>(true);  // stopped before it began
  run.wake = std::make_shared<WakePair>();
  run.samples_16k = std::make_shared<std::atomic<std::size_t>>(0);
  run.encoder_failed = std::make_shared<std::atomic<bool>>(false);

  auto done = streaming_encode(run, settings());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_DOUBLE_EQ(done->duration_secs, 1.0);
  EXPECT_EQ(run.samples_16k->load(), 16000u);
  EXPECT_FALSE(run.encoder_failed->load());
  EXPECT_TRUE(run.buffer->get().empty());
  EXPECT_EQ(check_ogg_opus(read_all(done->path)), "");

  auto bad = settings();
  tavrine::test::write_all(dir / "not-a-folder", "x");
  // A regular file stands where a parent folder is needed, so the folder cannot be created and the
  // run fails at its start. The same run object serves again, its failure flag still false until
  // then.
  bad.folder = dir / "not-a-folder" / "rec";
  auto failed = streaming_encode(run, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("OGG temp file create error: "));
  EXPECT_TRUE(run.encoder_failed->load());
}

}  // namespace
}  // namespace tavrine::audio
