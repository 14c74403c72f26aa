/*
 * Runs a program with --version under a time limit and returns the first line it prints. The child
 * writes into a pipe that the parent polls until end of file or the deadline; the child is then
 * reaped, and a timeout, a death by signal or a non-zero exit becomes an error.
 */
#include "update/version_probe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/handle.h"

extern char** environ;

namespace tavrine::update {

Result<std::string> probe_version(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Err(std::string("cannot make a pipe: ") + std::strerror(errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 lacks the close-on-exec flag, so it stays open in the program while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string path = program.string();
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy must go, or read would never see end of file and each probe would run into
  // its deadline.
  write_end.reset();
  if (rc != 0) return Err(fmt::format("{} does not start: {}", path, std::strerror(rc)));

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[512];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the cap is still read, so the child does not block on a full pipe, but dropped;
    // `out` ends at 4607 bytes at most.
    if (out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
  }
  // Without the kill, waitpid below would block on a child that keeps running.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Err(fmt::format("{} --version did not finish", path));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Err(fmt::format("{} --version failed", path));
  return out.substr(0, out.find('\n'));
}

}  // namespace tavrine::update
