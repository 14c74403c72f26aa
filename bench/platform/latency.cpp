// Key edge latency: an XTEST press or release until the monitor's KeyEvent arrives.
// Paste latency: inject_text until the text shows in a GTK entry (the paste target).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/injector.h"
#include "platform/key_monitor.h"

// X11 last: it defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

// Times two input paths one sample at a time and prints sorted percentiles for each. The first
// loop sends a fake key edge and blocks until the monitor's channel yields an event. The second
// spawns the target program with its stdout on a pipe, waits for its READY line, then pastes and
// reads lines until the new text shows up.
extern char** environ;

namespace {

using namespace tavrine::platform;
using Clock = std::chrono::steady_clock;

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // The index is q * n cut to a whole number and capped at the last sample, so the list must not
  // be empty. With 50 samples p99 gives 49, which is the max itself.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%s: n=%zu median=%.3f ms p95=%.3f ms p99=%.3f ms max=%.3f ms\n", what, ms.size(), at(0.5),
              at(0.95), at(0.99), ms.back());
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <paste_target>\n", argv[0]);
    return 2;
  }
  constexpr int kRightControl = 105;
  auto rx = key_monitor::start_key_monitor("right-control");
  Display* dpy = XOpenDisplay(nullptr);
  if (!rx.ok() || !dpy) {
    std::fprintf(stderr, "no key monitor: %s\n", rx.ok() ? "no display" : rx.error().c_str());
    return 1;
  }
  std::vector<double> edges;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    // Even rounds press and odd ones release, so the even round count leaves the key up at the
    // end.
    XTestFakeKeyEvent(dpy, kRightControl, i % 2 == 0 ? True : False, CurrentTime);
    // Xlib queues requests; unflushed, the event could stay in the client while recv waits for it.
    XFlush(dpy);
    if (!rx->recv()) return 1;
    edges.push_back(since(t0));
  }
  report("key edge (XTEST -> KeyEvent)", edges);

  int fds[2];
  if (pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char* target_argv[] = {argv[1], nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, target_argv, environ) != 0) return 1;
  // While the parent held this write end, read could never report end of file after the target
  // exits.
  close(fds[1]);
  std::string buffer;
  auto next_line = [&](std::string& line) {
    while (true) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  std::string line;
  while (next_line(line) && line != "READY") {
  }
  std::vector<double> pastes;
  for (int i = 0; i < 50; ++i) {
    // The number makes every text different, so a line left from an earlier paste cannot end the
    // wait.
    std::string text = "paste " + std::to_string(i) + ";";
    auto t0 = Clock::now();
    if (auto r = injector::inject_text(text); !r.ok()) {
      std::fprintf(stderr, "paste failed: %s\n", r.error().c_str());
      return 1;
    }
    // Each paste lands at the cursor, after the earlier ones.
    while (next_line(line) && !(line.size() >= text.size() && line.ends_with(text))) {
    }
    pastes.push_back(since(t0));
  }
  report("paste (inject_text -> text in GtkEntry)", pastes);
  kill(pid, SIGTERM);
  return 0;
}
