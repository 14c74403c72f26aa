// The detector's once-per-process states, each in a fresh process whose executable sits in
// a folder laid out for the case: runtime and model present, missing, broken, installed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures.h"
#include "support/temp_dir.h"

namespace tavrine::audio {
namespace {

using tavrine::test::TempDir;

// Builds a folder tree around a copy of the probe program and runs it through the shell. The tests
// read its printed lines and log, because a state kept once per process can only be tested afresh
// in a new process.
class VadRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Speech and silence use the default format of the fixtures, 16000 Hz mono.
    test::make_speech(dir / "speech.f32", "Hello, this is a test of the dictation tool.");
    test::make_silence(dir / "silence.f32", 2.0);
  }
  // Places the probe at `rel` (for example "bin/probe") and the given files around it.
  std::filesystem::path place_probe(const std::string& rel) {
    auto exe = dir / rel;
    std::filesystem::create_directories(exe.parent_path());
    // A copy and not a link: a linked executable has its real path in the target's folder, while
    // the cases depend on the folder it sits in.
    std::filesystem::copy_file(AUDIO_PROBE, exe);
    return exe;
  }
  void link(const std::filesystem::path& target, const std::string& rel) {
    auto at = dir / rel;
    std::filesystem::create_directories(at.parent_path());
    // Throws if something already exists at this place, so each path can be laid out once per
    // test.
    std::filesystem::create_symlink(target, at);
  }
  void garbage(const std::string& rel) {
    auto at = dir / rel;
    std::filesystem::create_directories(at.parent_path());
    // The file exists, so a search finds it, but it is neither a shared library nor a model. That
    // separates "found but broken" from "missing".
    tavrine::test::write_all(at, "this is not what it claims to be");
  }
  // Each recording runs over both files, speech first, so n recordings give 2 * n result lines.
  // The default folder "/" keeps files in the test's own working folder out of the search.
  test::Run probe(const std::filesystem::path& exe, int recordings, const std::string& cwd = "/") {
    return test::run(fmt::format("cd '{}' && '{}' {} '{}' '{}'", cwd, exe.string(), recordings,
                                 (dir / "speech.f32").string(), (dir / "silence.f32").string()));
  }
  static int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count as well:
    // "aa" occurs twice in "aaa".
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  }
  TempDir dir;
};

TEST_F(VadRuntimeTest, DetectsSpeechWithTheRuntimeBesideTheExecutable) {
  auto exe = place_probe("bin/probe");
  link(ORT_LIBRARY, "bin/libonnxruntime.so.1");
  link(VAD_MODEL, "bin/resources/silero_vad.onnx");
  auto r = probe(exe, 2);
  ASSERT_EQ(r.status, 0) << r.output;
  // disabled=0 matters as much as the verdict: it shows that the detector itself judged the file.
  // Two recordings check that the second still works with what the first one loaded.
  for (int rec : {0, 1}) {
    EXPECT_NE(r.output.find(fmt::format("recording {} {} speech=1 disabled=0", rec, (dir / "speech.f32").string())),
              std::string::npos) << r.output;
    EXPECT_NE(r.output.find(fmt::format("recording {} {} speech=0 disabled=0", rec, (dir / "silence.f32").string())),
              std::string::npos) << r.output;
    // A dash stands where a recording has no notice for the user.
    EXPECT_NE(r.output.find(fmt::format("notice {} -", rec)), std::string::npos);
  }
  // Loaded once for the process, and from beside the executable.
  EXPECT_EQ(count(r.output, "Loading ONNX Runtime from: \"" + (dir / "bin/libonnxruntime.so.1").string() + "\""), 1);
  EXPECT_EQ(count(r.output, "ONNX Runtime initialized successfully"), 1);
  EXPECT_EQ(count(r.output, "Loading Silero VAD model from: \"" + (dir / "bin/resources/silero_vad.onnx").string()), 1);
}

TEST_F(VadRuntimeTest, FindsTheInstalledLayoutAndPrefersFilesBesideTheExecutable) {
  auto exe = place_probe("prefix/bin/probe");
  // Relative to the executable in prefix/bin, these are ../lib/tavrine and ../share/tavrine.
  // Nothing lies beside the executable yet, so the search has to get this far.
  link(ORT_LIBRARY, "prefix/lib/tavrine/libonnxruntime.so.1");
  link(VAD_MODEL, "prefix/share/tavrine/silero_vad.onnx");
  auto r = probe(exe, 1);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("speech=1 disabled=0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Loading ONNX Runtime from: \"" + (dir / "prefix/lib/tavrine/libonnxruntime.so.1").string()),
            std::string::npos) << r.output;
  EXPECT_NE(r.output.find("prefix/share/tavrine/silero_vad.onnx\""), std::string::npos) << r.output;

  garbage("prefix/bin/resources/silero_vad.onnx");  // beside the executable wins, even when broken
  // A new process, so the model that the first run loaded plays no part.
  r = probe(exe, 1);
  EXPECT_NE(r.output.find("Loading Silero VAD model from: \"" + (dir / "prefix/bin/resources/silero_vad.onnx").string()),
            std::string::npos) << r.output;
  // The intact model under share is still there, so disabled=1 proves that a broken file beside
  // the executable does not make the search go on.
  EXPECT_NE(r.output.find("speech=0 disabled=1"), std::string::npos) << r.output;
}

TEST_F(VadRuntimeTest, WithoutTheRuntimeEveryRecordingCountsAsSpeechAndTheNoticeComesOnce) {
  auto exe = place_probe("bin/probe");
  link(VAD_MODEL, "bin/resources/silero_vad.onnx");
  // Three recordings of two files make the six that the counts below expect.
  auto r = probe(exe, 3);
  ASSERT_EQ(r.status, 0) << r.output;
  // Speech and silence give the same line here, so it is disabled=1 that tells a missing verdict
  // from a real "no speech".
  EXPECT_EQ(count(r.output, "speech=0 disabled=1"), 6) << r.output;
  // The search for the library is reported once per process, while the two messages after it come
  // with each of the six streams.
  EXPECT_EQ(count(r.output, "WARN  [tavrine_lib::vad] ONNX Runtime library not found, VAD disabled"), 1);
  EXPECT_EQ(count(r.output, "INFO  [tavrine_lib::vad] VAD will be disabled (all audio passes through)"), 6);
  EXPECT_EQ(count(r.output, "VAD stream unavailable (fail-open): ONNX Runtime not available"), 6);
  // Only the first recording carries the notice, so the user is told once and not with each
  // recording.
  EXPECT_NE(r.output.find("notice 0 ONNX Runtime not available"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("notice 1 -"), std::string::npos);
  EXPECT_NE(r.output.find("notice 2 -"), std::string::npos);
}

TEST_F(VadRuntimeTest, ABrokenRuntimeLibraryIsNotLoaded) {
  auto exe = place_probe("bin/probe");
  // The library is found this time and fails on loading, which logs another warning than a missing
  // one.
  garbage("bin/libonnxruntime.so.1");
  link(VAD_MODEL, "bin/resources/silero_vad.onnx");
  auto r = probe(exe, 1);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(count(r.output, "WARN  [tavrine_lib::vad] Failed to load ONNX Runtime: "), 1) << r.output;
  EXPECT_EQ(count(r.output, "speech=0 disabled=1"), 2);
  // To the user it is the same notice as for a missing library; the difference shows in the log
  // alone.
  EXPECT_NE(r.output.find("notice 0 ONNX Runtime not available"), std::string::npos);
}

TEST_F(VadRuntimeTest, AModelThatFailsToLoadIsNotRetriedInTheSameProcess) {
  struct Case {
    const char* name;
    bool model_is_garbage;
  };
  // A missing and a corrupt model must end in the same messages, so both go through the same
  // checks.
  for (const Case c : {Case{"model missing", false}, Case{"model corrupt", true}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own tree, so the files of one cannot help or disturb the other.
    // place_probe() and link() work on the fixture's folder, which is why the steps are written
    // out here.
    TempDir here;
    auto exe = here / "bin/probe";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(AUDIO_PROBE, exe);
    std::filesystem::create_symlink(ORT_LIBRARY, here / "bin/libonnxruntime.so.1");
    // In the other case bin/resources is not even created.
    if (c.model_is_garbage) {
      std::filesystem::create_directories(here / "bin/resources");
      tavrine::test::write_all(here / "bin/resources/silero_vad.onnx", "not a model");
    }
    // A model in the working folder must not be picked up.
    std::filesystem::create_directories(here / "cwd/resources");
    // This model is intact: if the search looked in the working folder, detection would work and
    // the count of four disabled lines would fail.
    std::filesystem::create_symlink(VAD_MODEL, here / "cwd/resources/silero_vad.onnx");
    auto r = probe(exe, 2, (here / "cwd").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "speech=0 disabled=1"), 4) << r.output;
    const std::string expected_path = fmt::format("\"{}\"", (here / "bin/resources/silero_vad.onnx").string());
    // Two recordings of two files open four streams. The first tries the model and logs this error
    // once; the other three find the remembered failure, hence the counts of 3 below.
    EXPECT_EQ(count(r.output, "ERROR [tavrine_lib::vad] VAD model load failed, giving up for this run: "
                              "Failed to load VAD model " + expected_path),
              1)
        << r.output;
    EXPECT_EQ(count(r.output, "VAD model previously failed to load; not retrying"), 3);
    EXPECT_EQ(count(r.output, "VAD stream unavailable (fail-open): VAD model failed to load earlier this run"), 3);
    // The notice names the path that was tried, beside the executable, and comes with the first
    // recording alone.
    EXPECT_NE(r.output.find("notice 0 Failed to load VAD model " + expected_path), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("notice 1 -"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrine::audio
