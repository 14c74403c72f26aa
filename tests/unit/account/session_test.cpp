/*
 * Saves, loads and deletes the session token and the email as real files, with XDG_CONFIG_HOME
 * pointed at a temporary folder that the fixture makes for each test. A table pairs each file's
 * path, load and save functions, so one loop puts both through the same checks: exact bytes,
 * private modes, unusable contents and failing writes. Paths are asked for only after the fixture
 * has set the variable. Where the log matters, a capture is opened after any preparation, so that
 * it holds just the records of the calls under test.
 */
#include "account/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;
using namespace std::string_literals;
using log::Level;

class Session : public testing::Test {
 protected:
  Session() { env_.set("XDG_CONFIG_HOME", home_.path().string()); }
  std::filesystem::path product() const { return home_ / "tavrine"; }

  test::TempDir home_;
  // Declared after home_, so it is destroyed first: the variable is dealt with while the folder it
  // names still exists.
  test::ScopedEnv env_;
};

struct FileKind {
  const char* name;
  // A function rather than a stored path, because the table is built before any fixture exists and
  // the folder differs from test to test.
  std::function<std::filesystem::path()> path;
  std::function<std::optional<std::string>()> load;
  std::function<Status(std::string_view)> save;
  const char* error_prefix;
};

const FileKind kFiles[] = {
    {"token", session::token_path, session::load_token, session::save_token, "Failed to save token: "},
    {"email", session::email_path, session::load_email, session::save_email, "Failed to save email: "},
};

TEST_F(Session, FilesLiveInTheProductFolder) {
  EXPECT_EQ(session::token_path(), product() / ".session_token");
  EXPECT_EQ(session::email_path(), product() / ".session_email");
}

TEST_F(Session, SavedTextComesBackExactlyAndPrivately) {
  // The s suffix keeps all three bytes of the last text; a plain literal would end at the NUL and
  // test only "a".
  const std::string texts[] = {"tok_123", "ends in newline\n", " ", "\n", "Zeichen 日本 🎤", "a\0b"s};
  for (const auto& f : kFiles) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(f.name) + ": " + testing::PrintToString(text));
      ASSERT_TRUE(f.save(text).ok());
      EXPECT_EQ(test::read_all(f.path()), text);  // nothing added, nothing trimmed
      EXPECT_EQ(test::file_mode(f.path()), 0600u);
      EXPECT_EQ(f.load(), text);
    }
  }
  // The test never creates the folder itself, so this mode comes from the first save.
  EXPECT_EQ(test::file_mode(product()), 0700u);
}

TEST_F(Session, ReplacingAnOpenFileMakesItPrivate) {
  std::filesystem::create_directories(product());
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    // The old file is opened up to 0644 before the save, so a save that kept the existing mode
    // would fail the check below.
    test::write_all(f.path(), "old");
    ::chmod(f.path().c_str(), 0644);
    ASSERT_TRUE(f.save("new").ok());
    EXPECT_EQ(test::file_mode(f.path()), 0600u);
    EXPECT_EQ(f.load(), "new");
  }
}

TEST_F(Session, WhatCannotBeATokenReadsAsNone) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    // Number of log records the load may write; left at 0, the case must be read as none in
    // silence.
    std::size_t records = 0;
  } cases[] = {
      {"missing", [](const auto&) {}},
      {"empty", [](const auto& p) { test::write_all(p, ""); }},
      {"not UTF-8", [](const auto& p) { test::write_all(p, "tok\xFF\xFE"); }},
      // Not a file at all: worth the one line that says so.
      {"a folder", [](const auto& p) { std::filesystem::create_directories(p / "x"); }, 1},
  };
  for (const auto& f : kFiles) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ": " + c.name);
      // The folder case leaves a directory where the next case needs a file, so each case starts
      // from an empty product folder.
      std::filesystem::remove_all(product());
      std::filesystem::create_directories(product());
      c.make(f.path());
      // A wider mode would make the load warn about permissions and upset the record count. The
      // missing and folder cases have no regular file to change.
      if (std::filesystem::is_regular_file(f.path())) ::chmod(f.path().c_str(), 0600);  // as we write them
      log::ScopedCapture cap;
      EXPECT_EQ(f.load(), std::nullopt);
      EXPECT_EQ(cap.records().size(), c.records);
    }
  }
  // The readers never tidy up: an empty token file stays where it is.
  test::write_all(session::token_path(), "");
  EXPECT_EQ(session::load_token(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(session::token_path()));
}

TEST_F(Session, AFileOthersCanReadIsMadePrivateWhenRead) {
  std::filesystem::create_directories(product());
  for (const auto& f : kFiles) {
    for (mode_t mode : {0644, 0640, 0604, 0666}) {
      // The trace shows the mode in decimal: 0644 appears as 420.
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(mode));
      test::write_all(f.path(), "tok");
      ::chmod(f.path().c_str(), mode);
      log::ScopedCapture cap;
      EXPECT_EQ(f.load(), "tok");
      EXPECT_EQ(test::file_mode(f.path()), 0600u);
      EXPECT_TRUE(cap.contains(Level::Warn, "was readable by others"));
      // Without this the warning of the first load would still be there when the second load is
      // checked for silence.
      cap.clear();
      EXPECT_EQ(f.load(), "tok");
      EXPECT_TRUE(cap.records().empty());  // once private, nothing more to say
    }
  }
}

TEST_F(Session, SavingLogsTheTokenPathButNeverTheToken) {
  log::ScopedCapture cap;
  ASSERT_TRUE(session::save_token("secret-token").ok());
  ASSERT_TRUE(session::save_email("me@example.com").ok());
  auto records = cap.records();
  // Two saves but one record: saving the email must log nothing, so the address stays out of the
  // log as well.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "tavrine_lib::session");
  EXPECT_EQ(records[0].message, "Session token saved to \"" + session::token_path().string() + "\"");
}

TEST_F(Session, AWriteThatFailsSaysWhy) {
  // The product folder's place is taken by a file: nothing can be created inside it.
  test::write_all(product(), "in the way");
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    auto st = f.save("x");
    ASSERT_FALSE(st.ok());
    // rfind with position 0 matches only at the start, so 0 means the error begins with the
    // prefix. The size check then requires a reason after it.
    EXPECT_EQ(st.error().rfind(f.error_prefix, 0), 0u) << st.error();
    EXPECT_GT(st.error().size(), std::string(f.error_prefix).size());
  }
  EXPECT_EQ(test::read_all(product()), "in the way");
}

TEST_F(Session, DeletingTheTokenAlwaysTakesTheEmailAlong) {
  const struct {
    bool token;
    bool email;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "token " << c.token << ", email " << c.email);
    std::filesystem::create_directories(product());
    if (c.token) test::write_all(session::token_path(), "t");
    if (c.email) test::write_all(session::email_path(), "e");
    log::ScopedCapture cap;
    session::delete_token();
    EXPECT_FALSE(std::filesystem::exists(session::token_path()));
    EXPECT_FALSE(std::filesystem::exists(session::email_path()));
    if (c.token) {
      EXPECT_TRUE(cap.contains(Level::Info, "Session token deleted from \"" + session::token_path().string() + "\""));
    } else {
      // Covers the case where only the email existed: it is removed without a record.
      EXPECT_TRUE(cap.records().empty());
    }
  }
}

TEST_F(Session, AFailedRemovalIsStillRecordedAndTheEmailStillGoes) {
  // A non-empty folder where the token file should be cannot be unlinked.
  std::filesystem::create_directories(session::token_path() / "inner");
  test::write_all(session::email_path(), "e");
  log::ScopedCapture cap;
  session::delete_token();
  EXPECT_TRUE(std::filesystem::exists(session::token_path()));
  EXPECT_FALSE(std::filesystem::exists(session::email_path()));
  // The record appears although the token path still exists, so it tells of the attempt and does
  // not prove the removal.
  EXPECT_TRUE(cap.contains(Level::Info, "Session token deleted from"));
}

}  // namespace
