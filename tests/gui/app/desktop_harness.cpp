/*
 * Gives the desktop tests their moving parts: child processes watched through log files, a paced
 * microphone, synthetic key presses, and readers for window sizes and Ogg Opus lengths. A Child
 * sends its program's output to a file, and waiting means rereading that file until a text shows
 * up. DesktopAudio starts the sound server first, then hands its pipe to a PacedMic, whose own
 * thread writes blocks while tests swap the queued samples under a mutex.
 */
#include "desktop_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "fixtures.h"
#include "support/ogg_reader.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrine::e2e {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& log)
    : log_(log) {
  pid_ = fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // Set in the child only, on top of the inherited environment, so the test process keeps its
    // own values.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
}

Child::~Child() {
  // After wait_exit has reaped the child pid_ is -1, and kill with -1 would signal every process
  // it may.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool Child::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A reaped pid can be reused by the system, so it is forgotten here.
      pid_ = -1;
      return status;
    }
    // Checked after the poll, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Child::output() const {
  std::error_code ec;
  // The child creates the log itself after the fork, so an early call may find no file yet.
  if (!std::filesystem::exists(log_, ec)) return {};
  return test::read_all(log_);
}

std::size_t Child::find(const std::string& text) const { return output().find(text); }

bool Child::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  return test::wait_until([&] { return find(text) != std::string::npos; }, limit);
}

void make_home_dirs(const std::filesystem::path& home) {
  for (const char* dir : {"config/tavrine", "state", "cache", "run"}) std::filesystem::create_directories(home / dir);
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
}

std::map<std::string, std::string> home_env(const std::filesystem::path& home) {
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
  };
}

void DesktopAudio::start() {
  pulse_ = std::make_unique<audio::test::PulseServer>();
  ASSERT_TRUE(pulse_->running()) << pulse_->error();
  source_ = pulse_->add_pipe_source("mic", "Test_Microphone", 16000, 1);
  ASSERT_GE(source_.fifo, 0);
  ASSERT_TRUE(pulse_->set_default_source("mic"));
  mic_ = std::make_unique<PacedMic>(source_.fifo, 16000);
  audio::test::make_speech(fixtures_ / "speech.f32", "this is a test of the dictation tool, one two three four");
  const std::string raw = test::read_all(fixtures_ / "speech.f32");
  speech_.resize(raw.size() / sizeof(float));
  std::memcpy(speech_.data(), raw.data(), speech_.size() * sizeof(float));
}

namespace {
void xtest(const std::string& event) {
  const std::string cmd = std::string(XTEST_KEYS) + " " + event;
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "xtest_keys %s failed\n", event.c_str());
}
}  // namespace

void press(int keycode) { xtest("+" + std::to_string(keycode)); }
void release(int keycode) { xtest("-" + std::to_string(keycode)); }
// Both events go to one helper run, as in "+9 -9" for Escape.
void tap(int keycode) { xtest("+" + std::to_string(keycode) + " -" + std::to_string(keycode)); }

PacedMic::PacedMic(int fifo, int rate) : fifo_(fifo), rate_(rate) {
  // Like a real microphone, what nobody takes in time is lost: a small pipe that never
  // blocks the writer, so no stale sound waits for the next recording.
  ::fcntl(fifo_, F_SETPIPE_SZ, 4096);
  ::fcntl(fifo_, F_SETFL, ::fcntl(fifo_, F_GETFL) | O_NONBLOCK);
  // Started last, once the pipe is non-blocking and the members the loop uses exist.
  thread_ = std::thread([this] { loop(); });
}

PacedMic::~PacedMic() {
  stop_ = true;
  thread_.join();
}

void PacedMic::say(const std::vector<float>& samples) {
  // Replaces whatever is still queued instead of adding to it.
  std::lock_guard lock(mu_);
  queue_.assign(samples.begin(), samples.end());
}

void PacedMic::hush() {
  std::lock_guard lock(mu_);
  queue_.clear();
}

void PacedMic::loop() {
  // 10 ms of samples: at 16000 per second, 160 floats or 640 bytes.
  const std::size_t block = static_cast<std::size_t>(rate_ / 100);
  std::vector<float> out(block);
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    {
      // Held only while the block is filled, so say and hush never wait for the write or the
      // sleep.
      std::lock_guard lock(mu_);
      for (auto& s : out) {
        if (queue_.empty()) {
          s = 0.0f;
        } else {
          s = queue_.front();
          queue_.pop_front();
        }
      }
    }
    const char* bytes = reinterpret_cast<const char*>(out.data());
    std::size_t left = out.size() * sizeof(float);
    while (left > 0) {
      ssize_t n = ::write(fifo_, bytes, left);
      if (n <= 0) break;  // full: the rest of the block is dropped
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    // Steps from the planned time, not the actual wake-up, so small sleep errors do not add up.
    next += 10ms;
    const auto now = std::chrono::steady_clock::now();
    if (now > next + 50ms) next = now;  // never catch up in a burst
    std::this_thread::sleep_until(next);
  }
}

std::vector<std::string> tavrine_window_sizes() {
  std::vector<std::string> sizes;
  FILE* p = ::popen("xwininfo -root -tree 2>/dev/null", "r");
  if (!p) return sizes;
  char line[1024];
  // Captures the size before the first offset: "310x120+5+5" yields "310x120".
  static const std::regex pattern(R"re("tavrine":.*\s(\d+x\d+)\+)re");
  while (std::fgets(line, sizeof line, p)) {
    std::cmatch m;
    if (std::regex_search(line, m, pattern)) sizes.push_back(m[1].str());
  }
  ::pclose(p);
  return sizes;
}

std::optional<double> ogg_opus_seconds(const std::string& bytes) {
  auto stream = test::read_ogg(bytes);
  if (!stream.error.empty() || stream.packets.empty() || stream.pages.empty()) return std::nullopt;
  const std::string& head = stream.packets.front().data;
  // An OpusHead packet has at least 19 bytes, which also makes the reads at 10 and 11 valid.
  if (head.size() < 19 || head.compare(0, 8, "OpusHead") != 0) return std::nullopt;
  // Little-endian: bytes 0x38 0x01 give 312, so a last granule of 72312 leaves 72000 samples, or
  // 1.5 s.
  const int pre_skip = static_cast<unsigned char>(head[10]) | (static_cast<unsigned char>(head[11]) << 8);
  return static_cast<double>(stream.pages.back().granule - pre_skip) / 48000.0;
}

}  // namespace tavrine::e2e
