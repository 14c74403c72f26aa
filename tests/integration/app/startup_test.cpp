#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/run.h"
#include "shell/single_instance.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {

std::string read_stream(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

class Startup : public ::testing::Test {
 public:
  Startup() {
    for (const char* var : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      auto dir = home_ / var;
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      env_.set(var, dir.string());
    }
    env_.set("HOME", home_.path().string()).unset("DISPLAY").unset("WAYLAND_DISPLAY");
  }
  ~Startup() override { std::fclose(err_); }

  test::TempDir home_;
  test::ScopedEnv env_;
  std::FILE* err_ = std::tmpfile();
};

// Without a recorder there is nothing to dictate with: the program says why and fails,
// before any window or log file exists.
TEST_F(Startup, ARecorderThatCannotBeCreatedEndsTheProcessWithStatusOne) {
  RunSeams seams;
  seams.err = err_;
  seams.create_recorder = []() -> Result<std::unique_ptr<audio::AudioRecorder>> {
    return Err("Failed to spawn audio recorder thread: Resource temporarily unavailable");
  };
  EXPECT_EQ(run({"tavrine"}, seams), 1);
  EXPECT_EQ(read_stream(err_), "Fatal: Failed to spawn audio recorder thread: Resource temporarily unavailable\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "XDG_STATE_HOME" / "tavrine" / "tavrine.log"));
}

// The environment is final before the first thread starts (the output's restore runs on
// one, and libpulse reads the environment there): the web engine's settings are already in
// place when the recorder is made.
TEST_F(Startup, TheEnvironmentIsSetBeforeAnyThreadStarts) {
  env_.unset("WEBKIT_DMABUF_RENDERER_DISABLE_GBM").unset("WEBKIT_SKIA_ENABLE_CPU_RENDERING").unset("LP_NUM_THREADS");
  RunSeams seams;
  seams.err = err_;
  std::string seen;
  seams.create_recorder = [&]() -> Result<std::unique_ptr<audio::AudioRecorder>> {
    for (const char* var : {"WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "LP_NUM_THREADS"}) {
      const char* value = std::getenv(var);
      seen += std::string(var) + "=" + (value ? value : "(unset)") + " ";
    }
    return Err("no recorder in this test");
  };
  EXPECT_EQ(run({"tavrine"}, seams), 1);
  EXPECT_EQ(seen, "WEBKIT_DMABUF_RENDERER_DISABLE_GBM=1 WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 LP_NUM_THREADS=1 ");
}

// A running copy that holds the instance but does not answer: this launch says so and
// ends, before it touches the output or starts anything.
TEST_F(Startup, ALiveButSilentFirstCopyIsNeverRunBeside) {
  auto holder = shell::claim_instance(home_ / "XDG_RUNTIME_DIR" / "tavrine", {}, "tavrine");
  ASSERT_TRUE(holder.ok() && holder->primary);
  RunSeams seams;
  seams.err = err_;
  seams.instance_patience = std::chrono::milliseconds(300);
  bool started = false;
  seams.create_recorder = [&]() -> Result<std::unique_ptr<audio::AudioRecorder>> {
    started = true;
    return Err("a second copy started");
  };
  EXPECT_EQ(run({"tavrine"}, seams), 1);
  EXPECT_FALSE(started);
  EXPECT_NE(read_stream(err_).find("tavrine is already running but did not answer"), std::string::npos)
      << read_stream(err_);
}

// Without a display the shell cannot be built: the same end, with the shell's reason.
TEST_F(Startup, NoDisplayEndsTheProcessWithTheShellsReason) {
  RunSeams seams;
  seams.err = err_;
  EXPECT_EQ(run({"tavrine"}, seams), 1);
  EXPECT_TRUE(read_stream(err_).starts_with("Fatal: ")) << read_stream(err_);
}

}  // namespace
}  // namespace tavrine::app
