// People keep their settings in a repository and link them into place: a write goes to the
// file a link of theirs points to, and the link stays a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "account/config.h"
#include "account/dictionary.h"
#include "account/session.h"
#include "account/transcript_log.h"
#include "base/log.h"
#include "support/manual_spawner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;

// Sorted because directory_iterator promises no order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Writer {
  const char* name;
  // A function, not a value: this table is initialized before any fixture sets XDG_CONFIG_HOME, so
  // the path must be worked out inside the test.
  std::function<std::filesystem::path()> path;
  const char* before;  // what the linked file holds
  // An ASSERT in here leaves only the lambda. The checks that follow the call still run.
  std::function<void()> write;
  std::function<bool(const std::string&)> written;  // the target's text after the write
};

const TranscriptEntry kOld{1, "en", "m", "old", std::nullopt, std::nullopt};

// The prune row starts with a surplus blank line. UINT64_MAX leaves its entry in place, so the
// vanished blank line is what proves that the file was rewritten.
const Writer kWriters[] = {
    {"settings", config::config_path, "[api]\n\n[behavior]\nlanguage = \"fr\"\n", [] { config::save_language("de"); },
     [](const std::string& t) { return t.find("language = \"de\"") != std::string::npos; }},
    {"token", session::token_path, "old-token", [] { ASSERT_TRUE(session::save_token("new-token").ok()); },
     [](const std::string& t) { return t == "new-token"; }},
    {"dictionary", dictionary::dictionary_path, "",
     [] {
       // add_entry needs a spawner to hand its push to; the push itself is not checked here.
       test::ManualSpawner spawner;
       dictionary::add_entry("Kubernetes", "manual", spawner);
     },
     [](const std::string& t) { return t.find("Kubernetes") != std::string::npos; }},
    {"transcript append", transcript_log::transcripts_path, "",
     [] { transcript_log::append_entry({2, "en", "m", "new", std::nullopt, std::nullopt}); },
     [](const std::string& t) { return t.find("\"new\"") != std::string::npos; }},
    {"transcript prune", transcript_log::transcripts_path, "{\"ts\":1,\"lang\":\"en\",\"model\":\"m\",\"text\":\"old\"}\n\n",
     [] { transcript_log::prune_old_entries(UINT64_MAX); },
     [](const std::string& t) { return t == "{\"ts\":1,\"lang\":\"en\",\"model\":\"m\",\"text\":\"old\"}\n"; }},
};

class LinkedFiles : public testing::Test {
 protected:
  // The config folder is one level below the temporary one, so repo() can lie beside it and the
  // links lead out of the config folder.
  LinkedFiles() { env_.set("XDG_CONFIG_HOME", (home_ / "config").string()); }
  std::filesystem::path product() const { return home_ / "config" / "tavrine"; }
  std::filesystem::path repo() const { return home_ / "dotfiles"; }

  test::TempDir home_;
  test::ScopedEnv env_;
};

TEST_F(LinkedFiles, AWriteGoesToTheFileALinkOfTheUsersPointsTo) {
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    // Both folders start afresh for each row: the two transcript rows share one path, and
    // create_symlink throws if the name is taken.
    std::filesystem::remove_all(home_ / "config");
    std::filesystem::remove_all(repo());
    std::filesystem::create_directories(product() / "transcripts");
    std::filesystem::create_directories(repo());
    const auto path = w.path();
    const auto target = repo() / "kept-in-git";
    test::write_all(target, w.before);
    ::chmod(target.c_str(), 0600);
    // A relative link is resolved from the folder it lies in, not from the working directory, so
    // the target is measured from there: ../../dotfiles/kept-in-git for the dictionary. The next
    // test uses an absolute link.
    std::filesystem::create_symlink(std::filesystem::relative(target, path.parent_path()), path);

    w.write();
    // Renaming a new file onto the path would turn the link into a plain file and leave the target
    // with its old text.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(w.written(test::read_all(target))) << test::read_all(target);
    EXPECT_EQ(names_in(repo()), std::vector<std::string>{"kept-in-git"});  // no temporary file left
  }
}

TEST_F(LinkedFiles, ALinkMadeBeforeTheFileExistedGetsTheFileWhereItPoints) {
  std::filesystem::create_directories(product());
  std::filesystem::create_directories(repo());
  // The link dangles at this point; creating one does not need the target to exist.
  std::filesystem::create_symlink(repo() / "config.toml", config::config_path());
  (void)config::load_config();
  // Loading alone has already written a settings file, and it must appear at the target without
  // replacing the link.
  EXPECT_TRUE(std::filesystem::is_symlink(config::config_path()));
  EXPECT_NE(test::read_all(repo() / "config.toml").find("[behavior]"), std::string::npos);
  config::save_language("de");
  EXPECT_EQ(config::load_config().behavior.language, "de");
}

TEST_F(LinkedFiles, ALinkOfAnotherUserIsReplacedNotFollowed) {
  std::filesystem::create_directories(product());
  std::filesystem::create_directories(repo());
  test::write_all(repo() / "theirs", "[api]\n\n[behavior]\nlanguage = \"fr\"\n");
  std::filesystem::create_symlink(repo() / "theirs", config::config_path());
  // lchown changes the link itself, where chown would follow it to the target. Giving a file to
  // another user needs privilege, so without it the test ends here as failed.
  ASSERT_EQ(::lchown(config::config_path().c_str(), 65534, 65534), 0);
  config::save_language("de");
  EXPECT_FALSE(std::filesystem::is_symlink(config::config_path()));
  // The target still says "fr", so the "de" read back below can only come from the new plain file.
  EXPECT_EQ(test::read_all(repo() / "theirs"), "[api]\n\n[behavior]\nlanguage = \"fr\"\n");
  EXPECT_EQ(config::load_config().behavior.language, "de");
}

TEST_F(LinkedFiles, ALinkedProductFolderKeepsEveryFileWorking) {
  std::filesystem::create_directories(repo() / "tavrine");
  std::filesystem::create_directories(home_ / "config");
  // Here the folder is the link and the files in it are plain. Only its parent is created
  // beforehand, since the link needs the name to be free.
  std::filesystem::create_directory_symlink(repo() / "tavrine", product());
  log::ScopedCapture cap;
  config::save_language("de");
  ASSERT_TRUE(session::save_token("tok").ok());
  transcript_log::append_entry(kOld);
  transcript_log::prune_old_entries(UINT64_MAX);

  EXPECT_TRUE(std::filesystem::is_symlink(product()));
  EXPECT_EQ(config::load_config().behavior.language, "de");
  EXPECT_EQ(session::load_token(), "tok");
  // Pruning with UINT64_MAX drops nothing, so even an entry with timestamp 1 is read back.
  EXPECT_EQ(transcript_log::read_entries_inner(std::nullopt), std::vector<TranscriptEntry>{kOld});
  EXPECT_TRUE(std::filesystem::exists(repo() / "tavrine" / "transcripts" / "transcripts.jsonl"));
  // The folder was created above with default permissions, so this mode shows that the writers
  // restrict it through the link.
  EXPECT_EQ(test::file_mode(repo() / "tavrine"), 0700u);
  EXPECT_FALSE(cap.contains(log::Level::Error, ""));
}

}  // namespace
