/*
 * Starts a program from an argument list and returns at once, leaving a detached thread to collect
 * its exit status. A separate search finds an executable on a path list.
 */
#include "platform/linux/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/thread.h"

extern char** environ;

namespace tavrine::platform::linux_process {

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err("no program given");
  std::vector<char*> args;
  // args borrows the strings of argv, which must stay unchanged until the spawn call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec as its own error, so "not found" comes back here.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return Err(std::strerror(rc));
  // pid is captured by value because this function returns while the thread still waits.
  auto reaper = spawn_thread(ThreadOptions{}, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper.ok()) reaper->detach();
  return {};
}

std::string find_on_path(const std::string& name, const std::string& path_list) {
  std::size_t start = 0;
  // With "/a:" the second round starts at 3, equal to the size; that entry is empty and the loop
  // ends.
  while (start <= path_list.size()) {
    std::size_t colon = path_list.find(':', start);
    std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

}  // namespace tavrine::platform::linux_process
