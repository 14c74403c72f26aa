// The crash-report folder holds backtraces and messages about the user's session: private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/crash_report.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {

TEST(CrashFolder, IsPrivateWhetherNewOrOld) {
  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"new", false}, {"created open by an older version", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    auto folder = tmp / "cache" / "tavrine";
    if (c.exists) {
      // The chmod opens the folder to others whatever the umask is, so the 0700 expected below can
      // only come from the reporter tightening a folder it finds already there.
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    std::FILE* err = std::tmpfile();
    // No restore callback is given, and the report's second copy goes to a temporary file.
    CrashReporter({nullptr, folder, err}).report("main", "thread body", "boom");
    std::fclose(err);
    EXPECT_TRUE(std::filesystem::exists(folder / "crash.log"));
    EXPECT_EQ(test::file_mode(folder), 0700u);
  }
}

}  // namespace
}  // namespace tavrine::app
