// A link's way from a second launch into the running program.
//   sign_in_bench [rounds]
// The program runs without a session (login window). Each round execs a second launch with
// a checkout-cancelled link, which takes the same way as a sign-in callback (instance hand-over,
// main thread, the deep-link handler), and measures from just before the fork to the running
// program's record of it appearing in its output, and to the second launch's exit.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "fake_service.h"
#include "support/temp_dir.h"

namespace {

using namespace tavrine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double ms_since(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  test::TempDir home;
  e2e::make_home_dirs(home.path());
  fake::FakeService service;
  test::write_all(home / "config/tavrine/config.toml",
                  fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\n", service.base_url()));
  const auto env = e2e::home_env(home.path());
  e2e::Child app({TAVRINE_BINARY}, env, home / "app.log");
  if (!app.wait_for("Login window opened.", 60s)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", app.output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // let the login page settle

  const std::string handled = "Billing checkout cancelled by user";
  std::vector<double> to_handled, to_exit;
  for (int i = 0; i < rounds; ++i) {
    const auto before = count_of(app.output(), handled);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      execl(TAVRINE_BINARY, TAVRINE_BINARY, "tavrine://billing-cancel", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::optional<double> handled_ms, exit_ms;
    int status = 0;
    while (!handled_ms || !exit_ms) {
      if (!exit_ms && waitpid(pid, &status, WNOHANG) == pid) exit_ms = ms_since(start);
      if (!handled_ms && count_of(app.output(), handled) > before) handled_ms = ms_since(start);
      if (ms_since(start) > 10'000) {
        std::fprintf(stderr, "round %d: no hand-over within 10 s\n", i);
        return 1;
      }
      std::this_thread::sleep_for(200us);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "round %d: second launch ended with status %d\n", i, status);
      return 1;
    }
    to_handled.push_back(*handled_ms);
    to_exit.push_back(*exit_ms);
    std::this_thread::sleep_for(100ms);
  }
  std::printf("second launch exec -> link handled in the running program: median %.1f ms, p95 %.1f ms (%d rounds)\n",
              percentile(to_handled, 0.5), percentile(to_handled, 0.95), rounds);
  std::printf("second launch exec -> its exit: median %.1f ms, p95 %.1f ms\n", percentile(to_exit, 0.5),
              percentile(to_exit, 0.95));
  return 0;
}
