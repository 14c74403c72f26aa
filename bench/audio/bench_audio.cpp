// Audio benchmarks. Speech is made at start-up with espeak-ng and sox (60 s at 48 kHz).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "audio/fake/fake_audio_input.h"
#include "audio/recorder.h"
#include "audio/streaming_encoder.h"
#include "audio/vad.h"
#include "fixtures.h"
#include "pulse_server.h"
#include "support/temp_dir.h"

namespace {

using namespace tavrine;
using namespace tavrine::audio;
namespace atest = tavrine::audio::test;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
// 480 samples. The 60 s of speech is 2,880,000 samples, exactly 6000 blocks, and the loops that
// slice it rely on that: they take a full block at each step without checking for a short tail.
constexpr std::size_t kBlock = kRate / 100;  // 10 ms

struct Material {
  tavrine::test::TempDir dir;
  std::vector<float> speech;  // 60 s, 48 kHz mono
  std::filesystem::path wav;
  Material() {
    const auto raw = dir / "speech.f32";
    atest::make_speech(raw, "The quick brown fox jumps over the lazy dog. Please transcribe this dictation "
                           "accurately, including the numbers one, two and three, and the punctuation.", kRate);
    std::string bytes = tavrine::test::read_all(raw);
    std::vector<float> once(bytes.size() / sizeof(float));
    std::memcpy(once.data(), bytes.data(), once.size() * sizeof(float));
    while (speech.size() < 60 * kRate) speech.insert(speech.end(), once.begin(), once.end());
    speech.resize(60 * kRate);
    // The short clip in the raw file is replaced by the full 60 s, so the WAV made from it holds
    // the same audio the in-process encoder is fed.
    tavrine::test::write_all(raw, std::string(reinterpret_cast<const char*>(speech.data()), speech.size() * 4));
    wav = dir / "speech.wav";
    atest::run(fmt::format("sox -t raw -r {} -c 1 -e float -b 32 '{}' -b 16 '{}'", kRate, raw.string(), wav.string()));
  }
};

// Built on the first call and then shared. Callers take it before their timing loop, so making the
// speech is not part of a measurement.
Material& material() {
  static Material m;
  return m;
}

// Takes the samples by value because it sorts them. A quantile is the sample at the nearest rank:
// with 50 samples, 0.95 gives 0.95 * 49 + 0.5 = 47.05, so index 47, the third largest.
void set_stats(benchmark::State& state, std::vector<double> ms, double high) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  state.counters["median_ms"] = at(0.5);
  state.counters[high == 0.99 ? "p99_ms" : "p95_ms"] = at(high);
}

void BM_EncodeSpeech60s(benchmark::State& state) {
  auto& m = material();
  tavrine::test::TempDir out;
  EncoderSettings settings;
  settings.folder = out / "rec";
  std::vector<float> block(kBlock);
  for (auto _ : state) {
    // Each iteration times a whole encoder life: create, 6000 feeds, finish and the removal of its
    // file, which keeps recordings from piling up.
    auto enc = StreamingEncoder::create(kRate, settings);
    for (std::size_t at = 0; at < m.speech.size(); at += kBlock) {
      std::copy_n(m.speech.begin() + static_cast<std::ptrdiff_t>(at), kBlock, block.begin());
      (void)(*enc)->feed(block);
    }
    auto done = (*enc)->finish();
    ::unlink(done->path.c_str());
  }
  // kIsRate divides by the elapsed time: five iterations make 300 s of audio, so 3 s of wall time
  // would give 100, a hundred times faster than real time.
  state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeSpeech60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Silence keeps the detector evaluating every window to the end.
void BM_EncodeSilence60s(benchmark::State& state) {
  tavrine::test::TempDir out;
  EncoderSettings settings;
  settings.folder = out / "rec";
  std::vector<float> block(kBlock, 0.0f);
  for (auto _ : state) {
    auto enc = StreamingEncoder::create(kRate, settings);
    for (std::size_t at = 0; at < 60 * kRate; at += kBlock) {
      std::fill(block.begin(), block.end(), 1e-4f);
      (void)(*enc)->feed(block);
    }
    auto done = (*enc)->finish();
    ::unlink(done->path.c_str());
  }
  state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeSilence60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpusencSpeech60s(benchmark::State& state) {
  auto& m = material();
  const auto out = (m.dir / "opusenc.opus").string();
  for (auto _ : state) {
    // Unlike the in-process runs, this time includes starting a process and reading the WAV from
    // disk, which matters when the x_realtime figures are compared.
    auto r = atest::run(fmt::format("opusenc --quiet --bitrate 24 --speech '{}' '{}'", m.wav.string(), out));
    if (r.status != 0) state.SkipWithError(r.output.c_str());
  }
  state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpusencSpeech60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// From Stop to the finished file, after a recording of `seconds` whose encoder kept up, with
// the last 10 ms block still waiting in the buffer.
void BM_StopLatency(benchmark::State& state) {
  auto& m = material();
  const auto seconds = static_cast<std::size_t>(state.range(0));
  auto input = std::make_shared<FakeAudioInput>();
  input->add_device({"mic", "Mic", {kRate, 1, SampleFormat::F32}, "", "", ""});
  input->set_default("mic");
  tavrine::test::TempDir out;
  RecorderOptions o;
  o.input = input;
  o.encoder.folder = out / "rec";
  auto rec = std::move(*AudioRecorder::create(std::move(o)));
  std::vector<double> ms;
  for (auto _ : state) {
    (void)rec->start(std::nullopt);
    auto s = input->latest_stream();
    const std::size_t blocks = seconds * 100;
    // Stops one block short, as the last is delivered after the final wait. With 1 s, b ends at 98
    // and the wait inside the loop is not reached; with 10 s it runs nine times, at b = 99 to 899.
    for (std::size_t b = 0; b + 1 < blocks; ++b) {
      s->deliver(std::vector<float>(m.speech.begin() + static_cast<std::ptrdiff_t>((b * kBlock) % m.speech.size()),
                                    m.speech.begin() + static_cast<std::ptrdiff_t>((b * kBlock) % m.speech.size() + kBlock)));
      if (b % 100 == 99) {  // deliver in real-time sized bursts and let the encoder keep up
        // Dividing by 3 turns 48 kHz samples into the recorder's 16 kHz count: at b = 99, 100 *
        // 480 / 3 = 16000.
        const std::size_t want = (b + 1) * kBlock / 3;
        while (rec->samples_16k().load() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    // Drains the backlog, so stop() is charged for one waiting block and not for a queue left over
    // from the fast delivery. For 1 s the count to reach is 99 * 480 / 3 = 15840.
    const std::size_t want = (blocks - 1) * kBlock / 3;
    while (rec->samples_16k().load() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
    s->deliver(std::vector<float>(m.speech.begin(), m.speech.begin() + kBlock));
    const auto t0 = Clock::now();
    RecordingResult r = rec->stop();
    const auto t1 = Clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    // Manual time is in seconds and covers stop() alone; start, delivery and the waits are left
    // out.
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000.0);
    if (!r.path()) state.SkipWithError("no recording");
  }
  set_stats(state, ms, 0.95);
}
BENCHMARK(BM_StopLatency)->Arg(1)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency)->Arg(10)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency)->Arg(60)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// From Start (stream kept ready, paused) to the first captured sample reaching the encoder,
// on a private PulseAudio server whose pipe microphone is fed in real time.
void BM_StartLatencyPulse(benchmark::State& state) {
  auto& m = material();
  atest::PulseServer server;
  if (!server.running()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto mic = server.add_pipe_source("mic", "Bench_Microphone", kRate, 1);
  server.set_default_source("mic");
  std::atomic<bool> feeding{true};
  std::thread writer([&] {
    auto next = Clock::now();
    std::size_t at = 0;
    while (feeding.load()) {
      atest::PulseServer::feed(mic, std::span<const float>(m.speech.data() + at, kBlock));
      // Wraps one block early, so at + kBlock stays inside the speech: the largest offset is
      // 2,879,040, and the final block is not fed.
      at = (at + kBlock) % (m.speech.size() - kBlock);
      // Each deadline is counted from the previous one, not from now, so a late write shortens the
      // next sleep instead of slowing the feed.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  tavrine::test::TempDir out;
  RecorderOptions o;
  o.encoder.folder = out / "rec";
  auto rec = std::move(*AudioRecorder::create(std::move(o)));
  (void)rec->start(std::nullopt);  // opens the stream once; later starts reuse it
  rec->stop();
  std::vector<double> ms;
  for (auto _ : state) {
    // Timing ends once the 16 kHz count leaves zero, so it depends on the count being zero again
    // after each start(). The wait yields rather than sleeps, as a sleep would add its own
    // granularity to the latency.
    const auto t0 = Clock::now();
    if (auto st = rec->start(std::nullopt); !st) {
      state.SkipWithError(st.error().c_str());
      // Break, not return: the writer must still be stopped and joined below, because destroying a
      // joinable std::thread terminates the program.
      break;
    }
    while (rec->samples_16k().load() == 0) std::this_thread::yield();
    const auto t1 = Clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000.0);
    rec->stop();
  }
  feeding = false;
  writer.join();
  set_stats(state, ms, 0.95);
}
BENCHMARK(BM_StartLatencyPulse)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// One 512-sample window through the real runtime and model (silence never latches).
void BM_VadWindow(benchmark::State& state) {
  vad::VadStream stream;
  std::vector<float> window(vad::kChunk, 1e-4f);
  stream.push(window);  // loads the runtime and the model
  if (stream.disabled()) {
    state.SkipWithError("the detector could not run");
    return;
  }
  std::vector<double> ms;
  // Room for all 20000 iterations up front, so no push_back reallocates inside the timed loop.
  ms.reserve(20000);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    stream.push(window);
    const auto t1 = Clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  set_stats(state, ms, 0.99);
}
// Without manual time the library's own figure also covers the clock reads and the push_back,
// while median_ms and p99_ms come from the detector's push alone.
BENCHMARK(BM_VadWindow)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
