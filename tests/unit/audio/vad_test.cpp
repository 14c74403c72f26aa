/*
 * Pushes ramps and scripted probabilities through VadStream and looks at what reached the fake
 * engine. Samples gather until 512 are there; each such chunk goes to the model behind 64 samples
 * of context, along with the state the previous call returned. Speech latches at the first
 * probability above one half, while a failed session or inference disables the stream, which then
 * answers that there is speech. The last test covers the process-wide notice that detection is
 * unavailable.
 */
#include "audio/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "base/log.h"
#include "fake_vad.h"

namespace tavrine::audio {
namespace {

using test::FakeVadEngine;

// Consecutive values make each sample identify its own position, so a shifted or repeated chunk
// shows up at once.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(VadStream, EvaluatesWholeChunksAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pushes;
    std::size_t inferences;
    // The engine is leased per push that completes at least one chunk, not per chunk: 2048 samples
    // in one push take one lease for four inferences, while 1000 and then 24 take two.
    int leases;
  };
  const Case cases[] = {
      {"under one chunk touches nothing", {100, 200, 211}, 0, 0},
      {"exactly one chunk", {512}, 1, 1},
      {"a chunk and a tail", {1000}, 1, 1},
      {"the tail completes later", {1000, 24}, 2, 2},
      {"a push that completes the chunk", {511, 1}, 1, 1},
      {"four chunks in one push", {2048}, 4, 1},
      {"empty pushes", {0, 0, 512, 0}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVadEngine engine;
    vad::VadStream stream(engine);
    for (std::size_t n : c.pushes) stream.push(ramp(n));
    EXPECT_EQ(engine.inferer.inputs.size(), c.inferences);
    EXPECT_EQ(engine.leases, c.leases);
    EXPECT_EQ(engine.runtime_inits, c.leases);
    EXPECT_FALSE(stream.speech_detected());
    EXPECT_FALSE(stream.disabled());
    EXPECT_FALSE(stream.has_speech());
  }
}

TEST(VadStream, CarriesContextAndStateFromChunkToChunk) {
  FakeVadEngine engine;
  vad::VadStream stream(engine);
  // The ramp starts at 1 so that real samples differ from the zero context. The first push leaves
  // 488 samples over, and the next 24 complete the second chunk, whose samples run from 513 to
  // 1024.
  const auto samples = ramp(1000, 1.0f);
  stream.push(samples);
  stream.push(ramp(24, 1001.0f));
  ASSERT_EQ(engine.inferer.inputs.size(), 2u);

  const auto& first = engine.inferer.inputs[0];
  ASSERT_EQ(first.size(), vad::kInput);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(first[i], 0.0f) << i;
  for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(first[64 + i], samples[i]) << i;
  for (float s : engine.inferer.states[0]) EXPECT_EQ(s, 0.0f);

  // Second chunk: the last 64 samples of the first as context, then samples 512..1023.
  const auto& second = engine.inferer.inputs[1];
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(second[i], samples[448 + i]) << i;
  for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(second[64 + i], static_cast<float>(513 + i)) << i;
  for (float s : engine.inferer.states[1]) EXPECT_EQ(s, 1.0f);  // the state the first call returned
}

TEST(VadStream, LatchesSpeechStrictlyAboveOneHalf) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    bool speech;
    std::size_t inferences;  // of 4 chunks pushed one by one
  };
  const Case cases[] = {
      {"exactly one half is not speech", {0.5f, 0.5f, 0.5f, 0.5f}, false, 4},
      {"NaN is not speech", {std::nanf(""), 0.1f, 0.2f, 0.3f}, false, 4},
      {"the first chunk above latches", {0.1f, 0.50001f, 0.9f, 0.9f}, true, 2},
      {"latched at once", {0.99f}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVadEngine engine;
    engine.inferer.probabilities = c.probabilities;
    vad::VadStream stream(engine);
    for (int i = 0; i < 4; ++i) stream.push(ramp(512));
    EXPECT_EQ(stream.speech_detected(), c.speech);
    EXPECT_EQ(stream.has_speech(), c.speech);
    EXPECT_FALSE(stream.disabled());
    EXPECT_EQ(engine.inferer.inputs.size(), c.inferences);
  }
}

TEST(VadStream, FailsOpenWhenTheSessionOrAnInferenceFails) {
  {
    SCOPED_TRACE("no session");
    log::ScopedCapture cap;
    FakeVadEngine engine;
    engine.session_error = "ONNX Runtime not available";
    vad::VadStream stream(engine);
    stream.push(ramp(300));
    // 300 samples are less than a chunk, so a missing runtime goes unnoticed until the second push
    // makes 600.
    EXPECT_EQ(engine.leases, 0);
    stream.push(ramp(300));
    EXPECT_TRUE(stream.disabled());
    EXPECT_TRUE(stream.has_speech());
    EXPECT_TRUE(cap.contains(log::Level::Warn, "VAD stream unavailable (fail-open): ONNX Runtime not available"));
    stream.push(ramp(5000));
    // The failed attempt counts as the one lease; a disabled stream does not try again, even with
    // nine more chunks' worth of samples.
    EXPECT_EQ(engine.leases, 1);
  }
  {
    SCOPED_TRACE("an inference error disables only this stream");
    log::ScopedCapture cap;
    FakeVadEngine engine;
    // Calls count from zero, so the second of the four chunks fails. The failing call is recorded
    // too, which gives two inputs, and the last two chunks are not tried.
    engine.inferer.fail_on_call = 1;
    vad::VadStream stream(engine);
    stream.push(ramp(2048));
    EXPECT_TRUE(stream.disabled());
    // speech_detected() reports what the model found, has_speech() also turns true on a disabled
    // stream.
    EXPECT_FALSE(stream.speech_detected());
    EXPECT_EQ(engine.inferer.inputs.size(), 2u);
    EXPECT_TRUE(cap.contains(log::Level::Warn, "VAD stream inference error (fail-open): model exploded"));

    vad::VadStream next(engine);
    next.push(ramp(512));
    EXPECT_EQ(engine.inferer.inputs.size(), 3u);
    EXPECT_FALSE(next.disabled());
  }
}

// The notice is once per process, so it is checked in a process of its own.
TEST(VadNoticeDeathTest, IsRecordedOncePerProcessAndTakenOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = !vad::take_unavailable_notice();
        vad::note_unavailable("first failure");
        vad::note_unavailable("second failure");
        auto taken = vad::take_unavailable_notice();
        ok = ok && taken && *taken == "first failure";
        ok = ok && !vad::take_unavailable_notice();
        vad::note_unavailable("after taking");
        ok = ok && !vad::take_unavailable_notice();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrine::audio
