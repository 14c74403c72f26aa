// Release-to-text latency of whole dictations with the real program, and a soak.
//   dictation_bench [soak count]
// Prints the median and 95th percentile of key release -> text in the target entry over 20
// dictations, the program's own split of each (encode, api, inject), and for the soak the
// resident memory of the program's process every 50 dictations.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "fake_service.h"
#include "fixtures.h"
#include "pulse_server.h"
#include "support/temp_dir.h"

// X11 last: it defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace tavrine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%s: n=%zu median=%.1f ms p95=%.1f ms max=%.1f ms\n", what, v.size(), at(0.5), at(0.95), v.back());
}

// The paste target, read through a pipe so a line is seen the moment it is written.
class Target {
 public:
  Target() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl(PASTE_TARGET, PASTE_TARGET, nullptr);
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Target() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }
  // The next whole line that starts with `prefix`, or nothing after `limit`.
  std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (auto pos = buf_.find('\n'); pos != std::string::npos; pos = buf_.find('\n')) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Keys {
  Display* dpy = XOpenDisplay(nullptr);
  ~Keys() {
    if (dpy) XCloseDisplay(dpy);
  }
  void send(int keycode, bool down) {
    XTestFakeKeyEvent(dpy, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
    XSync(dpy, False);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int soak = argc > 1 ? std::atoi(argv[1]) : 500;
  test::TempDir home;
  for (const char* dir : {"config/tavrine", "state", "cache", "run"}) std::filesystem::create_directories(home / dir);
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);

  audio::test::PulseServer pulse;
  if (!pulse.running()) {
    std::fprintf(stderr, "%s\n", pulse.error().c_str());
    return 1;
  }
  auto source = pulse.add_pipe_source("mic", "Bench_Microphone", 16000, 1);
  pulse.set_default_source("mic");
  e2e::PacedMic mic(source.fifo, 16000);
  audio::test::make_speech(home / "speech.f32", "this is a test of the dictation tool");
  const std::string raw = test::read_all(home / "speech.f32");
  std::vector<float> speech(raw.size() / sizeof(float));
  std::memcpy(speech.data(), raw.data(), speech.size() * sizeof(float));

  fake::Options options;
  options.transcript = "Hello from the stand-in";
  fake::FakeService service(options);
  test::write_all(home / "config/tavrine/.session_token", options.token);
  test::write_all(home / "config/tavrine/config.toml",
                  fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\nonboarding_completed = "
                              "true\nmute_on_recording = true\nactivation_key = \"right-control\"\n",
                              service.base_url()));
  e2e::Child app({TAVRINE_BINARY},
                 {{"HOME", home.path().string()},
                  {"XDG_CONFIG_HOME", (home / "config").string()},
                  {"XDG_STATE_HOME", (home / "state").string()},
                  {"XDG_CACHE_HOME", (home / "cache").string()},
                  {"XDG_RUNTIME_DIR", (home / "run").string()}},
                 home / "app.log");
  if (!app.wait_for("tavrine started.", 30s) || !app.wait_for("Key monitor active", 10s)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
    return 1;
  }
  Target target;
  if (!target.next("READY", 10s)) return 1;
  Keys keys;

  // One dictation: speech, the key held for `hold`, then the time from the release to the
  // text in the entry (nothing when it never came).
  auto dictate = [&](std::chrono::milliseconds hold) -> std::optional<double> {
    mic.say(speech);
    const auto pressed = Clock::now();
    keys.send(e2e::kRightControl, true);
    std::this_thread::sleep_until(pressed + hold);
    keys.send(e2e::kRightControl, false);
    const auto released = Clock::now();
    if (!target.next("TEXT:", 10s)) return std::nullopt;
    return ms_since(released);
  };

  // Latency: 20 dictations, each from idle.
  std::vector<double> release_to_text;
  const auto log_before = app.output().size();
  for (int i = 0; i < 20; ++i) {
    auto ms = dictate(600ms);
    if (!ms) {
      std::fprintf(stderr, "dictation %d pasted nothing\n", i);
      return 1;
    }
    release_to_text.push_back(*ms);
    std::this_thread::sleep_for(1800ms);  // back to idle
  }
  report("key release -> text in the entry", release_to_text);
  std::vector<double> total, encode, api, inject;
  static const std::regex latency(R"(Latency: total=(\d+)ms \(encode=(\d+)ms, api=(\d+)ms, inject=(\d+)ms\))");
  const std::string log = app.output().substr(log_before);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), latency); it != std::sregex_iterator(); ++it) {
    total.push_back(std::stod((*it)[1]));
    encode.push_back(std::stod((*it)[2]));
    api.push_back(std::stod((*it)[3]));
    inject.push_back(std::stod((*it)[4]));
  }
  report("activity total_ms", total);
  report("activity encode_ms", encode);
  report("activity api_ms", api);
  report("activity inject_ms", inject);

  // Soak: dictation after dictation, each pressed while the last one's pause still runs.
  const long rss_start = rss_kb(app.pid());
  std::printf("soak: %d dictations; program RSS at start %ld kB\n", soak, rss_start);
  int pasted = 0;
  std::vector<double> soak_ms;
  for (int i = 1; i <= soak; ++i) {
    if (auto ms = dictate(350ms)) {
      ++pasted;
      soak_ms.push_back(*ms);
    }
    if (i % 50 == 0) std::printf("  after %d: RSS %ld kB\n", i, rss_kb(app.pid()));
    std::fflush(stdout);
  }
  report("soak key release -> text", soak_ms);
  std::this_thread::sleep_for(2s);
  // Idle at the end: a press starts afresh rather than superseding a stuck processing.
  const auto end_from = app.output().size();
  keys.send(e2e::kRightControl, true);
  bool started = false;
  for (auto deadline = Clock::now() + 5s; !started && Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    started = app.output().find("Recording started", end_from) != std::string::npos;
  }
  keys.send(e2e::kRightControl, false);
  keys.send(e2e::kEscape, true);
  keys.send(e2e::kEscape, false);
  const bool superseded = app.output().find("Superseding", end_from) != std::string::npos;
  std::printf("soak: %d of %d pasted; program RSS at end %ld kB; final state %s\n", pasted, soak,
              rss_kb(app.pid()), started && !superseded ? "idle" : "NOT idle");
  return pasted == soak && started && !superseded ? 0 : 1;
}
