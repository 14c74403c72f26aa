/*
 * Checks how an update package is unpacked: which files and folders appear, with which modes, and
 * which archives are refused. Each test builds a small archive in a temporary folder and unpacks
 * it through open descriptors.
 */
#include "update/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/handle.h"
#include "support/package_writer.h"
#include "support/temp_dir.h"

namespace tavrine::update {
namespace {

using namespace tavrine::test;

class UnpackTest : public ::testing::Test {
 protected:
  // The output folder is made if missing but not emptied, so a test that unpacks twice has to
  // clear it itself.
  Status unpack(const std::vector<ArchiveEntry>& entries) {
    write_all(dir_ / "p.tar.gz", tar_gz(entries));
    std::filesystem::create_directories(dir_ / "out");
    UniqueFd archive(::open((dir_ / "p.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return unpack_package(archive.get(), out.get(), "top", UnpackLimits{});
  }
  TempDir dir_;
};

TEST_F(UnpackTest, WritesFilesWithOurOwnModesAndMakesMissingFolders) {
  ::umask(022);
  // No entry names top/a or top/a/b, so the unpacker has to make them. Archive modes are not
  // copied: 0600 and 0640 both end as 0644.
  auto done = unpack({folder_entry("top/"), file_entry("top/bin/run", "#!/bin/sh\n", 04777),
                      file_entry("top/a/b/c.txt", "text", 0600), file_entry("top/empty", "", 0640)});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(read_all(dir_ / "out/top/bin/run"), "#!/bin/sh\n");
  // The mask keeps the set-id bits in view; with 0777 a leftover 04000 would go unnoticed.
  EXPECT_EQ(file_mode(dir_ / "out/top/bin/run") & 07777, 0755u) << "no set-id bits, no write for others";
  EXPECT_EQ(read_all(dir_ / "out/top/a/b/c.txt"), "text");
  EXPECT_EQ(file_mode(dir_ / "out/top/a/b/c.txt") & 07777, 0644u);
  EXPECT_EQ(file_mode(dir_ / "out/top/empty") & 07777, 0644u);
}

TEST_F(UnpackTest, AnEntryThatWouldReplaceAnotherIsRefused) {
  const struct {
    const char* name;
    std::vector<ArchiveEntry> entries;
  } rows[] = {
      {"the same file twice", {file_entry("top/x", "one"), file_entry("top/x", "two")}},
      {"a folder through a file", {file_entry("top/x", "one"), file_entry("top/x/y", "two")}},
      {"a file at the top", {file_entry("top", "flat")}},
      {"an empty part", {file_entry("top//x", "one")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one temporary folder, and a top/x left by an earlier row could make a later
    // one fail for the wrong reason.
    std::filesystem::remove_all(dir_ / "out");
    EXPECT_FALSE(unpack(row.entries).ok());
  }
}

}  // namespace
}  // namespace tavrine::update
