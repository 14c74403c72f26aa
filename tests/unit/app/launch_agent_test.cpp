/*
 * Runs ensure_launch_agent_interactive_at on a desktop entry in a temporary folder and checks the
 * log records and the entry's text. An entry that is right or could be corrected leaves no record,
 * and each failure leaves one warning. The autostart switch belongs to a fake app handle and is
 * separate from the entry on disk, so a test can make the two disagree.
 */
#include "app/launch_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/log.h"
#include "shell/fake/fake_app_handle.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {

class LaunchAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(entry_.parent_path()); }

  // Runs the fix and answers its records.
  std::vector<log::Record> run() {
    // The capture lives for this one call, so a repeated run() answers only its own records.
    log::ScopedCapture capture;
    ensure_launch_agent_interactive_at(app_, entry_, launcher_);
    return capture.records();
  }

  test::TempDir dir_;
  shell::FakeAppHandle app_;
  const std::filesystem::path entry_ = dir_ / "autostart" / "tavrine.desktop";
  const std::string launcher_ = "/opt/tavrine/current/bin/tavrine";
};

TEST_F(LaunchAgentTest, AMissingEntryIsOnlyReportedWhenStartAtLoginSaysItIsOn) {
  EXPECT_TRUE(run().empty()) << "start-up of a user who never turned it on";
  EXPECT_FALSE(std::filesystem::exists(entry_));

  // If the autostart state cannot be read, the missing entry goes unreported as well.
  app_.fail_next("autostart", "cannot tell");
  EXPECT_TRUE(run().empty());

  ASSERT_TRUE(app_.enable_autostart().ok());  // the fake's switch only; no entry is written
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "tavrine_lib");
  EXPECT_EQ(records[0].message, "autostart is on but \"" + entry_.string() + "\" is missing; Exec not set");
  EXPECT_FALSE(std::filesystem::exists(entry_));
}

TEST_F(LaunchAgentTest, ACorrectOrFixedEntryLogsNothing) {
  test::write_all(entry_, "[Desktop Entry]\nExec=/old/tavrine\nHidden=true\n");
  EXPECT_TRUE(run().empty());
  // Only the Exec line is replaced; the Hidden line has to survive. The run after this meets an
  // entry that is already correct.
  EXPECT_EQ(test::read_all(entry_), "[Desktop Entry]\nExec=" + launcher_ + "\nHidden=true\n");
  EXPECT_TRUE(run().empty());
}

TEST_F(LaunchAgentTest, AnEntryThatCannotBeReadEndsInAWarnRecord) {
  // A folder at the entry's path exists but cannot be read as a file, even by root, so this case
  // needs no skip.
  std::filesystem::create_directory(entry_);
  const auto records = run();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_TRUE(records[0].message.starts_with("desktop-entry read could not run for " + entry_.string() + ": "))
      << records[0].message;
}

TEST_F(LaunchAgentTest, FailuresEndInWarnRecords) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes anything";
  test::write_all(entry_, "[Desktop Entry]\nExec=/old/tavrine\n");
  struct Case {
    const char* name;
    mode_t entry_mode;
    mode_t folder_mode;
    std::string starts;
  };
  // In the second row the entry itself is writable, so the failure shows that setting Exec also
  // needs write access to its folder.
  const Case cases[] = {
      {"unreadable", 0, 0700, "desktop-entry read could not run for " + entry_.string() + ": "},
      {"folder not writable", 0644, 0500, "desktop-entry write could not set Exec on " + entry_.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(entry_.c_str(), c.entry_mode);
    ::chmod(entry_.parent_path().c_str(), c.folder_mode);
    const auto records = run();
    ::chmod(entry_.parent_path().c_str(), 0700);
    // The folder's mode is restored before this assertion, which may leave the test early, so that
    // the temporary folder can still be removed.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "tavrine_lib");
    EXPECT_TRUE(records[0].message.starts_with(c.starts)) << records[0].message;
  }
}

}  // namespace
}  // namespace tavrine::app
