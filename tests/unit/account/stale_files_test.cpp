/*
 * Plants temporary files named after a process that has already ended and checks that the start-up
 * clean-up removes them, logging each path. The settings path is a link into another folder, so
 * the clean-up must look beside the link's target as well as in the product folder and its
 * transcripts. A foreign file with a similar name and the linked settings themselves must survive.
 */
#include "account/stale_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account/config.h"
#include "base/log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;

TEST(StaleFiles, StartRemovesWhatKilledWritersLeftInEveryFolderOfOurs) {
  test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  const auto product = home / "config" / "tavrine";
  const auto repo = home / "dotfiles";
  std::filesystem::create_directories(product / "transcripts");
  std::filesystem::create_directories(repo);
  test::write_all(repo / "tavrine.toml", "[api]\n");
  std::filesystem::create_symlink(repo / "tavrine.toml", config::config_path());

  // The child exits at once and is reaped before its number is used, so the number belongs to no
  // running process. An unreaped child would still count as existing. _exit keeps the child from
  // running the test program's exit handlers.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string pid = std::to_string(gone);
  // The three name patterns carry the process number in different places: before a random tail,
  // before a long number, and at the very end.
  const std::filesystem::path stale[] = {
      product / ("..session_token.tmp." + pid + ".aB3dE5"),
      product / ("config.toml.tmp-" + pid + "-1700000000000000000"),
      product / "transcripts" / ("transcripts.jsonl.tmp." + pid),
      repo / ("config.toml.tmp-" + pid + "-1700000000000000000"),  // beside the linked settings
  };
  for (const auto& p : stale) test::write_all(p, "partial");
  // Ends in the same ".tmp." and process number as a transcript leftover, so only the part before
  // it tells the two apart.
  const auto unrelated = repo / ("notes.md.tmp." + pid);  // someone else's file in the user's repository
  test::write_all(unrelated, "mine");

  log::ScopedCapture cap;
  account::remove_stale_temp_files();
  for (const auto& p : stale) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_TRUE(cap.contains("Removed a stale temporary file \"" + p.string() + "\""));
  }
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_EQ(test::read_all(repo / "tavrine.toml"), "[api]\n");
}

}  // namespace
