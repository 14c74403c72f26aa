// Random sample blocks (any size, NaN, infinities, huge values) at random device rates go
// through filter, resampler, detector feed and encoder; the Ogg stream must stay valid.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/streaming_encoder.h"
#include "support/ogg_reader.h"

namespace {

using namespace tavrine;

// Answers a probability taken from the input, so the detector's paths are driven too.
class ScriptedInferer : public audio::vad::VadInferer {
 public:
  float probability = 0.0f;
  Result<audio::vad::Inference> infer(std::span<const float> input, std::span<const float> state) override {
    // Both spans must arrive at full size; a short window or state stops the run.
    if (input.size() != audio::vad::kInput || state.size() != audio::vad::kState) std::abort();
    audio::vad::Inference out;
    out.probability = probability;
    return out;
  }
};

class ScriptedEngine : public audio::vad::VadEngine {
 public:
  ScriptedInferer inferer;
  void init_runtime() override {}
  // The lease takes the lock with it, so the mutex stays held while the lease does, and its
  // pointer leads into this engine, which has to outlive it.
  audio::vad::SessionLease lease_session() override {
    audio::vad::SessionLease lease;
    lease.lock = std::unique_lock(mu_);
    lease.inferer = &inferer;
    return lease;
  }

 private:
  std::mutex mu_;
};

// One private folder per process, removed at exit (never destroyed before that handler runs).
const std::filesystem::path& folder() {
  static const std::filesystem::path* dir = [] {
    char tmpl[] = "/tmp/tavrine-encoder-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    auto* p = new std::filesystem::path(std::filesystem::path(tmpl) / "rec");
    std::atexit([] {
      std::error_code ec;
      // The parent is the mkdtemp directory itself, so nothing stays behind in /tmp after a normal
      // exit.
      std::filesystem::remove_all(folder().parent_path(), ec);
    });
    return p;
  }();
  return *dir;
}

void fail(const std::string& why) {
  std::fprintf(stderr, "encoder_fuzz: %s\n", why.c_str());
  std::abort();
}

struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  // All or nothing: with fewer than n bytes left, nothing is copied and the caller's variable
  // keeps its initial value. An empty input thus runs at 8000 Hz with probability 0.
  bool take(void* out, std::size_t n) {
    if (left < n) return false;
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
};

constexpr std::uint32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 192000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  std::uint8_t pick = 0;
  in.take(&pick, 1);
  std::uint32_t rate = kRates[pick % std::size(kRates)];
  if (pick >= 128) {  // an odd rate between 4 kHz and 200 kHz
    std::uint16_t r = 0;
    in.take(&r, 2);
    // The largest r, 65535, gives 200605 Hz; without two more bytes r stays 0 and the rate is
    // 4000.
    rate = 4000 + static_cast<std::uint32_t>(r) * 3;
  }
  ScriptedEngine engine;
  std::uint8_t prob = 0;
  in.take(&prob, 1);
  engine.inferer.probability = static_cast<float>(prob) / 255.0f;

  audio::EncoderSettings settings;
  settings.folder = folder();
  settings.vad_engine = &engine;
  auto enc = audio::StreamingEncoder::create(rate, settings);
  if (!enc) fail("create: " + enc.error());

  std::uint64_t fed = 0;
  std::vector<float> block;
  for (int blocks = 0; blocks < 64; ++blocks) {
    std::uint8_t n = 0;
    if (!in.take(&n, 1)) break;
    block.clear();
    for (int i = 0; i < n * 4; ++i) {  // up to 1020 samples per block
      float x = 0.0f;
      // Raw bytes become the float, which lets NaN and infinities in. One to three leftover bytes
      // stay unread and then serve as block sizes, so empty blocks are fed too.
      if (!in.take(&x, sizeof x)) break;
      block.push_back(x);
    }
    fed += block.size();
    if (auto st = (*enc)->feed(block); !st) fail("feed: " + st.error());
  }
  auto done = (*enc)->finish();
  if (!done) fail("finish: " + done.error());
  std::string bytes;
  {
    // Read whole into memory so the file can be deleted before the checks: a failed check aborts,
    // which skips the exit handler.
    FILE* f = std::fopen(done->path.c_str(), "rb");
    if (!f) fail("cannot reopen the file");
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  ::unlink(done->path.c_str());
  if (auto problem = tavrine::test::check_ogg_opus(bytes); !problem.empty()) fail("invalid Ogg: " + problem);
  auto ogg = tavrine::test::read_ogg(bytes);
  // The first two packets are the Opus headers, so audio starts with the third.
  const bool any_audio = ogg.packets.size() > 2;
  if (any_audio != ((ogg.pages.back().flags & 4) != 0)) fail("end of stream flag does not match the audio");
  if (any_audio) {
    const auto frames = static_cast<std::int64_t>(ogg.packets.size() - 2);
    // Granules count 48 kHz samples whatever the input rate, 960 per packet here: five packets
    // hold three of audio and end at pre_skip + 2880.
    if (ogg.pages.back().granule != (*enc)->pre_skip() + 960 * frames) fail("final granule is off");
  }
  // Compared exactly: the duration is the samples fed over the device rate, not the encoded
  // length, so 1020 samples at 8000 Hz give 0.1275.
  if (done->duration_secs != static_cast<double>(fed) / rate) fail("duration is off");
  return 0;
}
