/*
 * Checks the logger from the LOG_ macros to its sinks: what a record carries, which levels pass,
 * what the log file and its folder look like, and what happens to records made before start(). The
 * logger is global to the process, so tests install a capturing or file sink, log, and call stop()
 * before examining that sink, or use a ScopedCapture instead.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/thread.h"
#include "support/temp_dir.h"

namespace {
// The LOG_ macros below are given no target, yet their records carry this string.
constexpr auto kLogTarget = "tavrine_lib::test";
using tavrine::log::Level;

TEST(Log, RecordsBeforeStartAreDropped) {
  tavrine::log::stop();
  ASSERT_FALSE(tavrine::log::started());
  LOG_ERROR("lost {}", 1);  // must not crash or buffer
  tavrine::log::ScopedCapture cap;
  EXPECT_TRUE(cap.records().empty());
}

TEST(Log, RecordCarriesTargetFileLineAndThread) {
  tavrine::log::ScopedCapture cap;
  std::thread([] {
    // The name has 16 characters, one more than Linux keeps for a thread, so the full name in the
    // record cannot have been read back from the kernel.
    tavrine::set_current_thread_name("key-monitor-init");
    LOG_WARN("value {} of {}", 3, "x");
  }).join();
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "tavrine_lib::test");
  EXPECT_EQ(records[0].message, "value 3 of x");
  EXPECT_EQ(records[0].file, "tests/unit/base/log_test.cpp");
  EXPECT_GT(records[0].line, 0);
  EXPECT_EQ(records[0].thread, "key-monitor-init");
}

TEST(Log, LevelsAboveTheMaximumAreDropped) {
  auto sink = std::make_shared<tavrine::log::CapturingSink>();
  tavrine::log::start({sink}, Level::Info);
  LOG_DEBUG("hidden");
  LOG_INFO("shown");
  tavrine::log::stop();
  EXPECT_FALSE(sink->contains("hidden"));
  EXPECT_TRUE(sink->contains(Level::Info, "shown"));
}

TEST(Log, FileSinkAppendsOneLinePerRecordPrivately) {
  tavrine::test::TempDir dir;
  auto path = dir / "state/tavrine/tavrine.log";
  auto sink = tavrine::log::make_file_sink(path);
  ASSERT_TRUE(sink.ok()) << sink.error();
  tavrine::log::start({*sink}, Level::Debug);
  LOG_INFO("first");
  LOG_ERROR("second\twith tab");
  tavrine::log::stop();
  auto text = tavrine::test::read_all(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Level names are padded to five characters, hence two spaces after INFO and one after ERROR.
  EXPECT_NE(text.find("INFO  [tavrine_lib::test] first"), std::string::npos);
  EXPECT_NE(text.find("ERROR [tavrine_lib::test] second"), std::string::npos);
  EXPECT_EQ(tavrine::test::file_mode(path), 0600u);
}

TEST(Log, TheLogFolderIsPrivateWhetherNewOrOld) {
  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"new", false}, {"created open by an older version", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrine::test::TempDir dir;
    auto folder = dir / "state/tavrine";
    if (c.exists) {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    ASSERT_TRUE(tavrine::log::make_file_sink(folder / "tavrine.log").ok());
    EXPECT_EQ(tavrine::test::file_mode(folder), 0700u);
  }
}

TEST(Log, AFileSinkRefusesWhatIsNotARegularFileWithoutWaiting) {
  tavrine::test::TempDir dir;
  auto path = dir / "tavrine.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader comes, so the call runs on another thread and
  // the test waits for it at most ten seconds.
  auto made = std::async(std::launch::async, [&] { return tavrine::log::make_file_sink(path); });
  if (made.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "waited for a reader of the FIFO";
    // Without a reader the wait below, and the future's destructor too, would hang on the blocked
    // thread.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets the open go on
    made.wait();
    ::close(fd);
  }
  auto sink = made.get();
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), path.string() + " is not a regular file but a FIFO");
}

TEST(Log, RecordsHeldBeforeStartReachTheSinksStartInstalls) {
  tavrine::log::stop();
  tavrine::log::hold_until_start(Level::Info);
  EXPECT_FALSE(tavrine::log::started());
  LOG_ERROR("Config read error: {}", "early");
  LOG_DEBUG("too detailed");
  // The error and these fillers make kHeldRecords + 4 records at an accepted level; the debug one
  // does not count. Four are thus over the capacity. The earliest are kept and the latest dropped,
  // which is why the error still comes right after the note.
  for (std::size_t i = 0; i < tavrine::log::kHeldRecords + 3; ++i) LOG_INFO("filler {}", i);
  auto sink = std::make_shared<tavrine::log::CapturingSink>();
  tavrine::log::start({sink}, Level::Info);
  LOG_INFO("after start");
  tavrine::log::stop();

  auto records = sink->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].message, "4 earlier log records were dropped");
  ASSERT_GT(records.size(), 1u);
  EXPECT_EQ(records[1].message, "Config read error: early");
  EXPECT_EQ(records[1].file, "tests/unit/base/log_test.cpp");
  EXPECT_FALSE(sink->contains("too detailed"));
  EXPECT_EQ(records.size(), tavrine::log::kHeldRecords + 2);  // the note, the held ones, the live one
  EXPECT_EQ(records.back().message, "after start");

  // Once stopped, nothing is held any more.
  LOG_ERROR("after stop");
  tavrine::log::ScopedCapture cap;
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
