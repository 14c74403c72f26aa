#include "base/process.h"

#include <signal.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

extern char** environ;

namespace tavrine {
namespace {
constexpr auto kLogTarget = "tavrine_lib::process";

void reap(pid_t pid, const ExitHandler& on_exit) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid && on_exit) on_exit(status);
}

// Signal state is inherited across exec only where it is blocked or ignored; the helper
// program gets a clean slate instead of ours.
class SpawnAttr {
 public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, ExitHandler on_exit) {
  if (argv.empty() || argv[0].empty()) return Err("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnAttr attr;
  pid_t pid = 0;
  // posix_spawnp reports a failed exec (missing or not executable) as its own result.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, attr.get(), args.data(), environ);
  if (rc != 0) return Err(fmt::format("{}: {}", argv[0], std::strerror(rc)));

  auto waiter = spawn_thread({}, [pid, on_exit] { reap(pid, on_exit); });
  if (!waiter.ok()) {
    // Without a thread the only way to leave no zombie is to wait here.
    LOG_WARN("cannot start a thread to reap {} ({}); waiting for it", argv[0], waiter.error());
    reap(pid, on_exit);
  }
  return pid;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace tavrine
