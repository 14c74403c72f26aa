// Start and idle memory of the normal flow with the real program.
//   flows_bench [memory rounds]
// Start: from fork to the pill window shown and the tray item registered with a stand-in
// tray host, each start with a fresh user (median of 10). Memory: PSS and USS summed over the
// program's process tree (its WebKit processes included) once idle, with the dashboard open
// and after it was closed, beside the bare WebKitGTK window of bench/shell measured in the
// same rounds, interleaved, under the program's own rendering settings (CPU rendering; the
// engine's defaults would make the bare window look bigger than it is beside ours).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "pulse_server.h"
#include "support/temp_dir.h"
#include "tray_host.h"
#include "x_windows.h"

namespace {

using namespace tavrine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The same pause precedes all three memory readings of a round, so the program and the bare window
// are compared after equal idle time.
constexpr auto kSettle = 3s;

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. An
// even count averages the middle two: 1, 2, 4, 10 gives 3. No samples gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A process of its own group, ended with its group.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool stdout_pipe = false) {
    int fds[2] = {-1, -1};
    if (stdout_pipe && pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Makes the child leader of a new group whose id is its own pid, the id the destructor's
      // kill(-pid_) addresses. Helper processes it starts stay in that group unless they leave it.
      setpgid(0, 0);
      if (stdout_pipe) dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (!stdout_pipe) dup2(null, 1);
      dup2(null, 2);
      // Set on top of the inherited environment: variables not named in `env` reach the program
      // unchanged.
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv failed. _exit skips the exit handlers and stdio flush that the
      // fork copied from the bench.
      _exit(127);
    }
    if (stdout_pipe) {
      // The parent must drop its write end, or a read in line() would never see end of file after
      // the child has gone.
      close(fds[1]);
      out_ = fdopen(fds[0], "r");
    }
  }
  ~Process() {
    // The negative pid signals the whole group, while waitpid reaps just the direct child. SIGKILL
    // cannot be handled, so the wait does not depend on the program's cooperation.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    if (out_) fclose(out_);
  }
  pid_t pid() const { return pid_; }
  // Blocks until a newline, end of file or a full buffer. The newline stays in the result; an
  // empty string means end of file or no pipe.
  std::string line() {
    char buf[256];
    return out_ && fgets(buf, sizeof buf, out_) ? std::string(buf) : std::string();
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// One pass over /proc records who is whose parent, then a walk from `root` collects its
// descendants. It is a snapshot: processes started during the pass may be absent, and `root`
// itself is in the result even if it has ended.
std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The process name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. For "42 (a) b) S 7", skipping ") " leaves "S 7": state S,
    // parent 7. A process that ended meanwhile reads as empty and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> out, todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    out.push_back(p);
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return out;
}

struct Memory {
  double pss_mb = 0, uss_mb = 0, anon_mb = 0;
  int procs = 0;
};

// PSS divides each shared page among the processes mapping it, so adding it up over the tree
// doesn't count a page shared inside the tree twice. USS takes private pages only.
Memory memory(pid_t root) {
  Memory m;
  for (pid_t p : tree(root)) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", p));
    std::string key;
    double kb = 0;
    std::string unit;
    bool any = false;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      // The rollup's first line is an address range followed by permissions, not a number, so it
      // fails to parse here and is passed over.
      if (!(s >> key >> kb)) continue;
      any = true;
      if (key == "Pss:") m.pss_mb += kb / 1024;
      if (key == "Anonymous:") m.anon_mb += kb / 1024;
      if (key == "Private_Clean:" || key == "Private_Dirty:" || key == "Private_Hugetlb:") m.uss_mb += kb / 1024;
    }
    // A process that ended after tree() ran, or whose rollup can't be read, yields no figures and
    // isn't counted.
    if (any) ++m.procs;
  }
  return m;
}

// The program's windows are told apart by exact size alone: whatever else it shows counts as the
// pill, so a changed dashboard size must be changed here too.
bool is_dashboard(const e2e::TopWindow& w) { return w.width == 820 && w.height == 636; }

bool pill_shown(pid_t pid) {
  for (const auto& w : e2e::shown_windows("tavrine"))
    if (w.pid == pid && !is_dashboard(w)) return true;
  return false;
}
std::optional<e2e::TopWindow> dashboard(pid_t pid) {
  for (const auto& w : e2e::shown_windows("tavrine"))
    if (w.pid == pid && is_dashboard(w)) return w;
  return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// A user with a session, onboarding done and the service stand-in as server.
class User {
 public:
  explicit User(const std::string& server) {
    for (const char* dir : {"config/tavrine", "state", "cache", "run"}) std::filesystem::create_directories(home_ / dir);
    // The XDG base directory specification requires the runtime directory to be accessible to its
    // owner only.
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    test::write_all(home_ / "config/tavrine/.session_token", "test-token");
    test::write_all(home_ / "config/tavrine/config.toml",
                    fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\n"
                                "onboarding_completed = true\nactivation_key = \"right-control\"\n",
                                server));
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_STATE_HOME", (home_ / "state").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()}};
  }

 private:
  test::TempDir home_;
};

// The tray host is ready before the clock starts, so its own set-up isn't in the figure. Locals
// are destroyed in reverse, so the program is killed before its tray host and home directory go.
std::optional<double> start_once(const std::string& server) {
  User user(server);
  e2e::FakeTrayHost host;
  if (!host.ready()) return std::nullopt;
  const auto t0 = Clock::now();
  Process app({TAVRINE_BINARY}, user.env());
  std::optional<Clock::time_point> pill_at;
  // The time is stamped inside the condition, when the pill is first seen; the 2 ms step limits
  // how finely that is resolved.
  wait_until(
      [&] {
        if (!pill_at && pill_shown(app.pid())) pill_at = Clock::now();
        return pill_at.has_value();
      },
      20s, 2ms);
  const auto item = host.wait_for_item(20s);
  if (!pill_at || !item) return std::nullopt;
  // The start ends with the later of the two events: pill at 310 ms and item at 280 ms gives 310.
  // The item carries its own registration time, so waiting for the pill first adds nothing to it.
  const auto done = std::max(*pill_at, item->registered_at);
  return std::chrono::duration<double, std::milli>(done - t0).count();
}

struct Round {
  Memory open, closed, bare;
};

std::optional<Round> memory_round(const std::string& server) {
  Round r;
  {
    // This block ends the program before the bare window starts. Were both alive, library pages
    // mapped by both would be split between them and lower each one's PSS.
    User user(server);
    e2e::FakeTrayHost host;
    Process app({TAVRINE_BINARY}, user.env());
    if (!wait_until([&] { return pill_shown(app.pid()) && dashboard(app.pid()); }, 30s, 20ms)) return std::nullopt;
    if (!host.wait_for_item(10s)) return std::nullopt;
    std::this_thread::sleep_for(kSettle);
    r.open = memory(app.pid());
    e2e::request_close(dashboard(app.pid())->id);
    // Only the dashboard has to vanish; the process keeps running and is measured again below.
    if (!wait_until([&] { return !dashboard(app.pid()); }, 10s, 20ms)) return std::nullopt;
    std::this_thread::sleep_for(kSettle);
    r.closed = memory(app.pid());
  }
  {
    // What shell::set_rendering_environment() gives the program.
    Process bare({BARE_WEBKIT, "--windows", "1"},
                 {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}, {"WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "1"}},
                 /*stdout_pipe=*/true);
    // Blocks until the bare window reports itself; if it exits first, the line is empty and the
    // round fails.
    if (bare.line() != "ready\n") return std::nullopt;
    std::this_thread::sleep_for(kSettle);
    r.bare = memory(bare.pid());
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number parses as 0 and is raised to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  audio::test::PulseServer pulse;
  if (!pulse.running()) {
    std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
    return 1;
  }
  fake::FakeService service(fake::Options{});

  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) {
    auto ms = start_once(service.base_url());
    if (!ms) {
      std::fprintf(stderr, "start %d: the pill or the tray item never came\n", i + 1);
      return 1;
    }
    starts.push_back(*ms);
  }
  std::printf("start -> pill shown and tray registered: median %.0f ms, min %.0f ms, max %.0f ms (n=10)\n",
              median(starts), *std::min_element(starts.begin(), starts.end()),
              *std::max_element(starts.begin(), starts.end()));

  std::vector<double> open_pss, open_uss, closed_pss, closed_uss, bare_pss, bare_uss, open_anon, closed_anon, bare_anon;
  int open_procs = 0, closed_procs = 0, bare_procs = 0;
  for (int i = 0; i < rounds; ++i) {
    auto r = memory_round(service.base_url());
    if (!r) {
      std::fprintf(stderr, "memory round %d failed\n", i + 1);
      return 1;
    }
    open_pss.push_back(r->open.pss_mb);
    open_uss.push_back(r->open.uss_mb);
    closed_pss.push_back(r->closed.pss_mb);
    closed_uss.push_back(r->closed.uss_mb);
    bare_pss.push_back(r->bare.pss_mb);
    bare_uss.push_back(r->bare.uss_mb);
    open_anon.push_back(r->open.anon_mb);
    closed_anon.push_back(r->closed.anon_mb);
    bare_anon.push_back(r->bare.anon_mb);
    // Process counts are overwritten each round, so the report shows the last round's, unlike the
    // medians beside them.
    open_procs = r->open.procs;
    closed_procs = r->closed.procs;
    bare_procs = r->bare.procs;
  }
  // The bare medians are the divisors below, so each ratio is one of medians, not a median of
  // per-round ratios: 150 MB against 100 MB prints 1.50.
  const double bp = median(bare_pss), bu = median(bare_uss), ba = median(bare_anon);
  std::printf("idle memory, medians of %d rounds:\n", rounds);
  std::printf("  %-28s PSS %7.1f MB  USS %7.1f MB  anon %7.1f MB  procs %d\n", "bare WebKitGTK window", bp, bu, ba,
              bare_procs);
  std::printf("  %-28s PSS %7.1f MB  USS %7.1f MB  anon %7.1f MB  procs %d  ratio PSS %.2f USS %.2f anon %.2f\n",
              "tavrine, dashboard closed", median(closed_pss), median(closed_uss), median(closed_anon), closed_procs,
              median(closed_pss) / bp, median(closed_uss) / bu, median(closed_anon) / ba);
  std::printf("  %-28s PSS %7.1f MB  USS %7.1f MB  anon %7.1f MB  procs %d  ratio PSS %.2f USS %.2f anon %.2f\n",
              "tavrine, dashboard open", median(open_pss), median(open_uss), median(open_anon), open_procs,
              median(open_pss) / bp, median(open_uss) / bu, median(open_anon) / ba);
  return 0;
}
