/*
 * Checks the desktop entry that starts the program at login, from the quoting of one Exec argument
 * up to repairing an entry on disk. The text helpers are tested as a round trip: autostart_entry
 * writes a launcher path and autostart_entry_program must read the same path back.
 * ensure_autostart_exec_at uses that reading to decide whether an existing entry is left alone or
 * has its Exec line rewritten. The disk tests point XDG_CONFIG_HOME at a temporary folder before
 * asking for the entry path, so the user's own configuration is not touched.
 */
#include "shell/autostart.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::shell {
namespace {

TEST(Autostart, EnabledUnlessHiddenOrSwitchedOffByTheDesktop) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/tavrine/current/bin/tavrine\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\n[Desktop Action x]\nHidden=true\n", true},  // other groups do not count
      {"", true},
  };
  // Only the two switches in the main group turn an entry off, so an empty text counts as enabled.
  // The spaces around the equals sign and the carriage return in the third row must not hide the
  // value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled);
  }
}

TEST(Autostart, ExecArgumentsAreQuotedThenEscapedAsAString) {
  struct Case {
    const char* arg;
    const char* written;
  };
  // Two layers add up here. Quoting puts a backslash before a backslash, quote, dollar or
  // backtick, and string escaping then doubles each backslash: one becomes two, then four, and a
  // dollar gets one, then two. A percent sign is doubled as well but needs no quotes by itself.
  const Case cases[] = {
      {"/opt/tavrine/current/bin/tavrine", "/opt/tavrine/current/bin/tavrine"},
      {"/home/a b/tavrine", R"("/home/a b/tavrine")"},
      {"/x/100%", "/x/100%%"},
      {"/x/a b%", R"("/x/a b%%")"},
      // A literal backslash takes four, a quote or a dollar two and itself.
      {R"(/x/$HOME"q)", R"("/x/\\$HOME\\"q")"},
      {R"(/x\y)", R"("/x\\\\y")"},
      {"/x/`b`", R"("/x/\\`b\\`")"},
      // Line breaks and tabs never reach the file as such.
      {"/x\ny", R"("/x\ny")"},
      {"/x\r\ty", R"("/x\r\ty")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // The raw strings hold the file's text literally, so \n in an expected value is a backslash
    // and a letter, not a line break.
    EXPECT_EQ(desktop_exec_arg(c.arg), c.written);
  }
}

TEST(Autostart, OurEntryRunsAnyLauncherPath) {
  const char* paths[] = {
      "/opt/tavrine/current/bin/tavrine", "/home/a b/tavrine", "/home/it's/\"x\"/t", R"(/a\b\\c\)",
      "/new\nline/t", "/new\nline\n", "/cr\r/tab\t/t", "/100%/%u/%%", "/$HOME/`id`/t", " /lead", "/x=y;#[z]",
  };
  for (const std::string path : paths) {
    SCOPED_TRACE(path);
    const std::string text = autostart_entry(path);
    // The entry has nine lines whatever the path. A line break in the path that got through
    // unescaped would raise the count and could start a new key.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
    EXPECT_EQ(autostart_entry_program(text), path) << text;
    EXPECT_TRUE(autostart_entry_enabled(text));
  }
}

TEST(Autostart, ExecValuesOfOtherWritersAreRead) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* value;
    std::optional<Args> args;
  };
  // Reading undoes the layers in reverse. The four backslashes in "/a\\\\b" become two by string
  // unescaping and one by unquoting. \s turns into a space before the value is split, so it
  // separates arguments instead of joining the path.
  const Case cases[] = {
      {"/usr/bin/tavrine %u", Args{"/usr/bin/tavrine", "%u"}},
      {R"("/a b/t" --x)", Args{"/a b/t", "--x"}},
      {R"('/a b/t')", Args{"/a b/t"}},
      {R"(\s/t)", Args{"/t"}},  // a leading space only separates
      {R"("/a\\\\b")", Args{R"(/a\b)"}},
      {R"("/open)", std::nullopt},
      {"", Args{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // An unclosed quote gives no list at all, while an empty value gives an empty list; comparing
    // the optionals keeps the two apart.
    EXPECT_EQ(desktop_exec_args(c.value), c.args);
  }
}

// The check of an existing entry, on disk under a private XDG_CONFIG_HOME.
class ExecCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
    // The path depends on XDG_CONFIG_HOME, so the variable has to be set first. The folder is
    // created here because the tests write entries straight into it.
    entry_ = autostart_entry_path();
    std::filesystem::create_directories(entry_.parent_path());
  }
  test::TempDir dir_;
  test::ScopedEnv env_;
  std::filesystem::path entry_;
  const std::string launcher_ = "/home/u/.local/opt/tavrine/current/bin/tavrine";
};

TEST_F(ExecCheckTest, OnlyTheExecLineIsMadeToRunTheLauncher) {
  using O = ExecCheck::Outcome;
  const std::string ours = "Exec=" + launcher_;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no entry
    O outcome;
    std::optional<std::string> after;
  };
  // Only the Exec line of the main group may change: its \r ending stays, and the Exec=/a of an
  // action group is kept. A right program followed by %u counts as correct, but a replaced line
  // loses its old arguments. A missing Exec line goes directly below the header, and without a
  // main group a whole entry is appended.
  const Case cases[] = {
      {"missing", std::nullopt, O::Missing, std::nullopt},
      {"correct", "[Desktop Entry]\n" + ours + "\n", O::Correct, "[Desktop Entry]\n" + ours + "\n"},
      {"correct with a field code", "[Desktop Entry]\n" + ours + " %u\n", O::Correct,
       "[Desktop Entry]\n" + ours + " %u\n"},
      {"old version", "[Desktop Entry]\nName=t\nExec=/old/bin/tavrine %u\nX-Mine=1\n", O::Fixed,
       "[Desktop Entry]\nName=t\n" + ours + "\nX-Mine=1\n"},
      {"foreign lines and groups kept", "# mine\n[Desktop Entry]\nName[de]=t\nExec = /old\r\n\n[Desktop Action a]\nExec=/a\n",
       O::Fixed, "# mine\n[Desktop Entry]\nName[de]=t\n" + ours + "\r\n\n[Desktop Action a]\nExec=/a\n"},
      {"switched off stays off", "[Desktop Entry]\nExec=/old\nX-GNOME-Autostart-enabled=false\nHidden=true", O::Fixed,
       "[Desktop Entry]\n" + ours + "\nX-GNOME-Autostart-enabled=false\nHidden=true"},
      {"no Exec", "[Desktop Entry]\nName=t\n", O::Fixed, "[Desktop Entry]\n" + ours + "\nName=t\n"},
      {"header only", "[Desktop Entry]", O::Fixed, "[Desktop Entry]\n" + ours + "\n"},
      {"unclosed quote", "[Desktop Entry]\nExec=\"" + launcher_ + "\n", O::Fixed, "[Desktop Entry]\n" + ours + "\n"},
      {"no main group", "junk\n", O::Fixed, "junk\n" + autostart_entry(launcher_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row shares one path, so the last row's entry has to go or the "missing" row would not
    // start without one.
    std::filesystem::remove(entry_);
    if (c.before) test::write_all(entry_, *c.before);
    // Taken from the text before the repair, to be compared with the repaired one. Text without a
    // main group counts as enabled, so the row that gets a whole entry appended passes too.
    const bool enabled_before = c.before && autostart_entry_enabled(*c.before);
    const auto check = ensure_autostart_exec_at(entry_, launcher_);
    EXPECT_EQ(check.outcome, c.outcome) << check.error;
    // The check repairs but does not create: a user without an entry must still have none
    // afterwards.
    if (!c.after) {
      EXPECT_FALSE(std::filesystem::exists(entry_));
      continue;
    }
    const std::string after = test::read_all(entry_);
    EXPECT_EQ(after, *c.after);
    EXPECT_EQ(autostart_entry_program(after), launcher_);
    EXPECT_EQ(autostart_entry_enabled(after), enabled_before) << "the desktop's switch is left alone";
    EXPECT_EQ(ensure_autostart_exec_at(entry_, launcher_).outcome, O::Correct) << "a second check writes nothing";
  }
}

TEST_F(ExecCheckTest, AnyLauncherPathIsWrittenSoThatItReadsBack) {
  for (const std::string launcher : {"/a b/t", "/q\"uo'te/t", R"(/back\slash\\)", "/new\nline/t", "/100%/t"}) {
    SCOPED_TRACE(launcher);
    test::write_all(entry_, "[Desktop Entry]\nExec=/old\nName=t\n");
    EXPECT_EQ(ensure_autostart_exec_at(entry_, launcher).outcome, ExecCheck::Outcome::Fixed);
    const std::string after = test::read_all(entry_);
    // Header, Exec and Name make three lines, also for the launcher that contains a line break
    // itself.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3) << after;
    EXPECT_EQ(autostart_entry_program(after), launcher) << after;
    EXPECT_EQ(ensure_autostart_exec_at(entry_, launcher).outcome, ExecCheck::Outcome::Correct);
  }
}

TEST_F(ExecCheckTest, ALinkedEntryIsFixedWhereItPoints) {
  const auto kept = dir_ / "dotfiles" / "tavrine.desktop";
  std::filesystem::create_directories(kept.parent_path());
  test::write_all(kept, "[Desktop Entry]\nExec=/old\n");
  ::chmod(kept.c_str(), 0600);
  std::filesystem::create_symlink(kept, entry_);
  EXPECT_EQ(ensure_autostart_exec_at(entry_, launcher_).outcome, ExecCheck::Outcome::Fixed);
  // Renaming a new file over the link would leave a plain file here and the linked one unchanged,
  // so the write has to go to the link's target.
  EXPECT_TRUE(std::filesystem::is_symlink(entry_));
  EXPECT_EQ(test::read_all(kept), "[Desktop Entry]\nExec=" + launcher_ + "\n");
  EXPECT_EQ(test::file_mode(kept), 0600u) << "the entry keeps its mode";

  std::filesystem::remove(kept);
  // The link itself still exists, but its target is gone. That counts as no entry, and the target
  // must not be created through the link.
  EXPECT_EQ(ensure_autostart_exec_at(entry_, launcher_).outcome, ExecCheck::Outcome::Missing) << "a dangling link";
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST_F(ExecCheckTest, FailuresAreReported) {
  // A directory in the entry's place cannot be read as a file even by root, so this part runs
  // before the skip below.
  std::filesystem::create_directory(entry_);
  auto check = ensure_autostart_exec_at(entry_, launcher_);
  EXPECT_EQ(check.outcome, ExecCheck::Outcome::Unreadable);
  EXPECT_NE(check.error.find(entry_.string()), std::string::npos) << check.error;
  std::filesystem::remove(entry_);

  // Permission bits do not stop root, so the failures provoked from here on would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and writes anything";
  test::write_all(entry_, "[Desktop Entry]\nExec=/old\n");
  ::chmod(entry_.c_str(), 0);
  check = ensure_autostart_exec_at(entry_, launcher_);
  EXPECT_EQ(check.outcome, ExecCheck::Outcome::Unreadable);

  ::chmod(entry_.c_str(), 0644);
  ::chmod(entry_.parent_path().c_str(), 0500);
  check = ensure_autostart_exec_at(entry_, launcher_);
  ::chmod(entry_.parent_path().c_str(), 0700);
  // The entry is writable at 0644 and only its folder is not, so this outcome shows that the
  // repair needs to create a file in the folder. The folder's mode is put back before the checks,
  // so that it can be cleaned up.
  EXPECT_EQ(check.outcome, ExecCheck::Outcome::NotWritten);
  EXPECT_EQ(test::read_all(entry_), "[Desktop Entry]\nExec=/old\n");
}

// The id of a process that has just ended.
pid_t gone_pid() {
  pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // copied from the test program.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The id is free only once waitpid has reaped the child; until then it would still exist as a
  // zombie.
  return pid;
}

TEST_F(ExecCheckTest, OnlyOurOwnTemporaryEntriesOfGoneWritersAreSwept) {
  const auto folder = entry_.parent_path();
  const std::string gone = std::to_string(gone_pid());
  // The test's own process is certain to be running, so a file with its id stands for a write in
  // progress.
  const std::string running = std::to_string(::getpid());
  const auto ours = folder / (".tavrine.desktop.tmp." + gone + ".aB3xYz");
  const auto busy = folder / (".tavrine.desktop.tmp." + running + ".aB3xYz");
  const auto foreign = folder / (".other.desktop.tmp." + gone + ".aB3xYz");
  for (const auto& p : {ours, busy, foreign}) test::write_all(p, "[Desktop");
  // A linked entry's temporary files lie beside the file it points to.
  const auto kept = dir_ / "dotfiles" / "tavrine.desktop";
  std::filesystem::create_directories(kept.parent_path());
  test::write_all(kept, "[Desktop Entry]\n");
  std::filesystem::create_symlink(kept, entry_);
  const auto beside = kept.parent_path() / (".tavrine.desktop.tmp." + gone + ".Q1w2E3");
  test::write_all(beside, "[");

  auto removed = remove_stale_autostart_temp_files(entry_);
  // Both lists are sorted because the order in which files are found in a folder is not fixed.
  std::sort(removed.begin(), removed.end());
  std::vector<std::filesystem::path> expected{ours, beside};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(std::filesystem::exists(busy));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST(Autostart, EnableDisableAndQueryTheEntry) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  const auto entry = autostart_entry_path();
  EXPECT_EQ(entry, dir.path() / "autostart" / "tavrine.desktop");

  // The fallback is the opposite of the expected value, so an error fails the check instead of
  // passing as "not enabled". The later queries do the same.
  EXPECT_EQ(autostart_enabled_at(entry).value_or(true), false);
  // This test has not created the autostart folder, so enabling has to work without it.
  ASSERT_TRUE(enable_autostart_at(entry, "/opt/tavrine/current/bin/tavrine").ok());
  const std::string text = test::read_all(entry);
  EXPECT_NE(text.find("Exec=/opt/tavrine/current/bin/tavrine\n"), std::string::npos);
  EXPECT_EQ(text.find("Hidden"), std::string::npos) << "we never write the desktop's own switch";
  EXPECT_EQ(autostart_enabled_at(entry).value_or(false), true);

  // Switched off in the desktop's startup tool: still present, not enabled.
  test::write_all(entry, text + "X-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(autostart_enabled_at(entry).value_or(true), false);

  ASSERT_TRUE(disable_autostart_at(entry).ok());
  // A missing file means off, although an empty text counts as enabled.
  EXPECT_EQ(autostart_enabled_at(entry).value_or(true), false);
  EXPECT_TRUE(disable_autostart_at(entry).ok()) << "disabling twice is fine";
}

}  // namespace
}  // namespace tavrine::shell
