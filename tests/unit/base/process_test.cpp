/*
 * Runs spawn_detached on small shell scripts in a temporary directory that replaces PATH, so bare
 * names are looked up only there. One test covers programs that cannot start, the other a program
 * whose wait status reaches the callback.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <future>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;

// The mode goes through chmod, which the umask does not affect, so 0644 reliably gives a script
// that is found but cannot be executed.
void write_script(const std::filesystem::path& path, const std::string& body, mode_t mode) {
  test::write_all(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), mode);
}

TEST(SpawnDetached, ReportsWhyAProgramCannotStart) {
  test::TempDir bin;
  write_script(bin / "not-executable", "exit 0\n", 0644);
  test::ScopedEnv env;
  env.set("PATH", bin.path().string());
  const struct {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"missing-tool", "x"}, "missing-tool: No such file or directory"},
      {{"not-executable"}, "not-executable: Permission denied"},
      {{}, "no program to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = spawn_detached(c.argv, [](int) { ADD_FAILURE() << "nothing was started"; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SpawnDetached, ReapsTheProgramAndHandsOverItsStatus) {
  test::TempDir bin;
  write_script(bin / "tool", "exit 7\n", 0755);
  test::ScopedEnv env;
  env.set("PATH", bin.path().string());
  std::promise<int> exited;
  auto pid = spawn_detached({"tool"}, [&](int status) { exited.set_value(status); });
  ASSERT_TRUE(pid.ok()) << pid.error();
  // Blocks until the callback has delivered the status.
  int status = exited.get_future().get();
  // This is a raw wait status, and WEXITSTATUS has a meaning only when WIFEXITED holds.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Already reaped by the helper: nothing is left for anyone to wait for.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  // waitpid can return -1 for other reasons; ECHILD is the one that says no such child is left.
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
