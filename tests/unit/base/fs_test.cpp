/*
 * Exercises the file helpers on real temporary folders: atomic replacement, creation that does not
 * overwrite, bounded reads, private folders and the sweep of leftover temporary files. Writers put
 * their content into a temporary file beside the target first, so several tests count directory
 * entries to see that nothing is left over. The sweep tests build or provoke such leftovers and
 * tell them apart by the process id in the name, or by age where there is none. One test checks
 * how the configuration, log and runtime paths follow the environment.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <functional>

#include "base/paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;
using test::read_all;
using test::TempDir;

TEST(AtomicWrite, ReplacesContentAndModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = dir / "config.toml";
  test::write_all(path, "old");
  ::chmod(path.c_str(), 0644);
  // The mode asked for replaces that of the old file, so 0644 must not survive the write.
  ASSERT_TRUE(fs::atomic_write(path, "new content", 0600).ok());
  EXPECT_EQ(read_all(path), "new content");
  EXPECT_EQ(test::file_mode(path), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // A single entry means the temporary file became the target and no second one stayed behind.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailsCleanlyInAMissingFolder) {
  TempDir dir;
  auto st = fs::atomic_write(dir / "missing/config.toml", "x");
  ASSERT_FALSE(st.ok());
  // The message names the file that could not be written, not an empty temporary name.
  EXPECT_EQ(st.error(), "cannot create a temporary file for " + (dir / "missing/config.toml").string() +
                            ": No such file or directory");
}

TEST(AtomicWrite, ANamedTemporaryFileIsCreatedExclusivelyAndNeverTakenOver) {
  const struct {
    const char* name;
    std::function<Status(const std::filesystem::path&)> write;
  } cases[] = {
      {"atomic_write", [](const auto& path) { return fs::atomic_write(path, "new", 0600, "config.toml.tmp-1-2"); }},
      {"create_if_absent",
       [](const auto& path) -> Status {
         // The flag telling whether the file was created is dropped, so that both writers fit one
         // signature; the path is absent before each call here.
         auto created = fs::create_if_absent(path, "new", 0600, "config.toml.tmp-1-2");
         if (!created.ok()) return Err(created.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "config.toml";
    ASSERT_TRUE(c.write(path).ok());
    EXPECT_EQ(read_all(path), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "config.toml.tmp-1-2"));

    // Someone else's file, or a link planted under that name, is neither written nor removed.
    std::filesystem::remove(path);
    test::write_all(dir / "elsewhere", "theirs");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "config.toml.tmp-1-2");
    // Exclusive creation fails on an existing link without following it, whatever it points to.
    EXPECT_FALSE(c.write(path).ok());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_all(dir / "elsewhere"), "theirs");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.toml.tmp-1-2"));
  }
}

// An existing file is a normal outcome, not an error: the result is ok and holds false, where true
// means this call created the file.
TEST(CreateIfAbsent, CreatesOnceAndNeverReplaces) {
  TempDir dir;
  auto path = dir / "config.toml";
  auto first = fs::create_if_absent(path, "first");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  auto second = fs::create_if_absent(path, "second");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_all(path), "first");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ReadFile, EnforcesTheLimitAndRejectsNonFiles) {
  TempDir dir;
  test::write_all(dir / "small", "abc");
  // The limit is inclusive: three bytes pass with a limit of 3, and with 2 the read fails rather
  // than returning a shortened text.
  EXPECT_EQ(*fs::read_file(dir / "small", 3), "abc");
  EXPECT_FALSE(fs::read_file(dir / "small", 2).ok());
  EXPECT_FALSE(fs::read_file(dir / "absent", 10).ok());
  EXPECT_FALSE(fs::read_file(dir.path(), 10).ok());
}

TEST(EnsurePrivateDir, CreatesParentsAndTightensTheFolder) {
  TempDir dir;
  auto path = dir / "a/b/tavrine";
  ASSERT_TRUE(fs::ensure_private_dir(path).ok());
  EXPECT_EQ(test::file_mode(path), 0700u);
  ::chmod(path.c_str(), 0755);
  // The second call finds the folder in place and still has to correct its mode; creating alone
  // would leave 0755.
  ASSERT_TRUE(fs::ensure_private_dir(path).ok());
  EXPECT_EQ(test::file_mode(path), 0700u);
  test::write_all(dir / "file", "x");
  EXPECT_FALSE(fs::ensure_private_dir(dir / "file").ok());
}

TEST(Paths, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
  struct Case {
    const char* config_home;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/config", "/home/u", "/x/config/tavrine"},
      {nullptr, "/home/u", "/home/u/.config/tavrine"},
      {"relative", "/home/u", "/home/u/.config/tavrine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    test::ScopedEnv env;
    if (c.config_home) env.set("XDG_CONFIG_HOME", c.config_home);
    else env.unset("XDG_CONFIG_HOME");
    env.set("HOME", c.home);
    EXPECT_EQ(paths::product_dir(), c.expected);
  }
  test::ScopedEnv env;
  env.set("XDG_STATE_HOME", "/s").set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(paths::log_file(), "/s/tavrine/tavrine.log");
  EXPECT_EQ(paths::runtime_dir(), "/run/user/7/tavrine");
}

}  // namespace

namespace {

// The id of a process that has just ended.
pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StaleTempFiles, OnlyOurOwnThatNobodyWritesAreRemoved) {
  TempDir dir;
  const std::string gone = std::to_string(gone_pid());
  const std::string alive = std::to_string(::getpid());
  const struct {
    std::string name;
    bool stale;
    bool old = false;  // last changed an hour ago
  } cases[] = {
      {".session_token.tmp." + gone + ".Ab12Cd", true},
      {".session_token.tmp." + alive + ".Ab12Cd", false},
      {"config.toml.tmp-" + gone + "-1700000000000000000", true},
      {"config.toml.tmp-" + alive + "-1700000000000000000", false},
      {"transcripts.jsonl.tmp." + gone, true},
      {"transcripts.jsonl.tmp." + alive, false},
      {".dictionary.toml.tmp.Xy9z0Q", true, true},  // an older version's, unnumbered
      {".dictionary.toml.tmp.Xy9z0R", false},       // …just written: maybe still in use
      {"config.toml", false},
      {"notes.tmp", false, true},
      {".x.tmp.toolong7", false, true},
  };
  for (const auto& c : cases) {
    test::write_all(dir / c.name, "x");
    if (c.old) {
      // The first entry sets the access time and the second the modification time, both 3600
      // seconds back, so the file looks long abandoned.
      const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ::utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0);
    }
  }
  // Never a folder or a link, whatever their name.
  std::filesystem::create_directory(dir / ("transcripts-a.jsonl.tmp." + gone));
  test::write_all(dir / "elsewhere", "keep");
  std::filesystem::create_symlink(dir / "elsewhere", dir / ("config.toml.tmp-" + gone + "-1"));

  auto removed = fs::remove_stale_temp_files(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.stale);
    // The returned list has to agree with the disk: each removed file appears exactly once and a
    // kept one not at all.
    EXPECT_EQ(std::count(removed.begin(), removed.end(), dir / c.name), c.stale ? 1 : 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / ("transcripts-a.jsonl.tmp." + gone)));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ("config.toml.tmp-" + gone + "-1")));

  // Limited to one file's temporary files.
  test::write_all(dir / ("config.toml.tmp-" + gone + "-2"), "x");
  test::write_all(dir / (".other.tmp." + gone + ".Ab12Cd"), "x");
  // Both files are stale, but the second argument names one target, so the leftover of the other
  // must stay.
  fs::remove_stale_temp_files(dir.path(), "config.toml");
  EXPECT_FALSE(std::filesystem::exists(dir / ("config.toml.tmp-" + gone + "-2")));
  EXPECT_TRUE(std::filesystem::exists(dir / (".other.tmp." + gone + ".Ab12Cd")));
}

TEST(StaleTempFiles, AWriteKilledHalfWayLeavesATemporaryFileTheNextStartRemoves) {
  TempDir dir;
  const auto path = dir / ".session_token";
  test::write_all(path, "old-token");
  // 256 MiB make the write slow enough to be caught in the middle. The string is built before the
  // fork, so the child has it ready.
  const std::string big(256u << 20, 't');
  pid_t child = ::fork();
  if (child == 0) {
    (void)fs::atomic_write(path, big);
    ::_exit(0);
  }
  // Kill it as soon as its temporary file exists: the write is still going on.
  bool seen = false;
  // Polls for up to 5000 rounds of one millisecond, about five seconds, and ends early once the
  // name appears. The target's own name begins with a dot and the temporary prefix adds another,
  // hence the two dots.
  for (int i = 0; i < 5000 && !seen; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("..session_token.tmp.")) seen = true;
    if (!seen) ::usleep(1000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // This stands after the kill and the wait, so a failed assertion cannot leave the child running.
  // The wait also frees its process id, without which the sweep would take the file for one still
  // being written.
  ASSERT_TRUE(seen);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  ASSERT_EQ(entries, 2) << "the killed write left its temporary file";

  EXPECT_EQ(fs::remove_stale_temp_files(dir.path()).size(), 1u);
  entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // The target kept its old content, since the new text had reached only the temporary file.
  EXPECT_EQ(read_all(path), "old-token");
}

}  // namespace
