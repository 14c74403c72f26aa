#pragma once
// The pieces of a desktop session for the program: child processes with their output in
// files, waits on that output, XTEST key presses, a microphone fed at the pace of real time,
// and the pill window as X sees it.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pulse_server.h"
#include "support/temp_dir.h"

namespace tavrine::e2e {

using namespace std::chrono_literals;

// A child process whose standard output and error go to `log`. Killed when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits at most `limit` for the process to end; its wait status, or nothing while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  const std::filesystem::path& log() const { return log_; }
  std::string output() const;
  // Waits until the output holds `text`, at most `limit`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) const;
  // Where `text` first appears in the output; npos when it does not.
  std::size_t find(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// The folders of a private user under `home` (config, state, cache, run), made, and the
// environment that points the program at them.
void make_home_dirs(const std::filesystem::path& home);
std::map<std::string, std::string> home_env(const std::filesystem::path& home);

// X keycodes of the keys the tests press.
inline constexpr int kRightControl = 105;
inline constexpr int kEscape = 9;

void press(int keycode);
void release(int keycode);
void tap(int keycode);

// A microphone that delivers 10 ms blocks at the pace of real time: what `say` queued, then
// silence.
class PacedMic {
 public:
  PacedMic(int fifo, int rate);
  ~PacedMic();
  void say(const std::vector<float>& samples);
  void hush();

 private:
  void loop();
  int fifo_;
  int rate_;
  std::mutex mu_;
  std::deque<float> queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Our own PulseAudio server whose default source is a pipe fed by a PacedMic, and a clip of
// speech made at test time to say into it. One per suite: the server takes a while to start.
class DesktopAudio {
 public:
  // Fails the running test (fatally) when the server, the source or the speech cannot be made.
  void start();
  PacedMic& mic() { return *mic_; }
  const std::vector<float>& speech() const { return speech_; }

 private:
  std::unique_ptr<audio::test::PulseServer> pulse_;
  audio::test::PulseServer::PipeSource source_;
  std::unique_ptr<PacedMic> mic_;
  test::TempDir fixtures_;
  std::vector<float> speech_;
};

// A suite that runs the real program against our PulseAudio server (one per suite), each test
// in a home of its own with the folders the program expects.
class DesktopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_ = std::make_unique<DesktopAudio>();
    audio_->start();
  }
  static void TearDownTestSuite() { audio_.reset(); }
  void SetUp() override { make_home_dirs(home_.path()); }

  inline static std::unique_ptr<DesktopAudio> audio_;
  test::TempDir home_;
};

// The sizes of every top-level window titled "tavrine" ("310x120", "52x22", ...).
std::vector<std::string> tavrine_window_sizes();

// How many pixel columns of the large pill's waveform stand above the floor silence draws
// (a bar is about 3 wide), as the screen shows it; -1 while no large pill is shown. Needs a
// compositor on the display.
int raised_wave_columns();
// Whether a compositing manager runs on the display.
bool compositor_running();

// The length of an Ogg Opus file in seconds (last granule less the pre-skip, at 48 kHz).
std::optional<double> ogg_opus_seconds(const std::string& bytes);

}  // namespace tavrine::e2e
