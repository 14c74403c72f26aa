/*
 * Plants three files in a temporary folder, one named for a process that has ended, one for this
 * process and one unrelated, and checks that the sweep deletes and reports just the first.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/recording_file.h"
#include "support/temp_dir.h"

namespace tavrine::audio {
namespace {

TEST(StaleRecordings, ARecordingWhoseProcessIsGoneIsRemoved) {
  test::TempDir dir;
  // The wait reaps the child; before it, a zombie would still hold the pid.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto cut_off = dir / recording_file_name(static_cast<std::uint64_t>(gone), 1700000000000);
  const auto running = dir / recording_file_name(static_cast<std::uint64_t>(::getpid()), 1700000000000);
  const auto other = dir / "tavrine.lock";
  for (const auto& p : {cut_off, running, other}) test::write_all(p, "OggS");

  auto removed = remove_stale_recordings(dir.path());
  EXPECT_EQ(removed, std::vector<std::filesystem::path>{cut_off});
  EXPECT_FALSE(std::filesystem::exists(cut_off));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace tavrine::audio
