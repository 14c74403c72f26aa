/*
 * Checks the in-memory activity log, its JSON form, its reload from the transcript log on disk,
 * and the short text history. The plain tests push entries with a fake clock, so timestamps can be
 * compared to the millisecond. The reload tests point the config directory at a temporary one,
 * append transcript entries there, and then rebuild the log from them with the same fake clock.
 * The redirect has to come before the first append, because the entries are written below that
 * directory.
 */
#include "app/activity_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/session.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {

using namespace std::chrono_literals;

TEST(ActivityLog, KeepsTheNewest100NewestFirst) {
  test::FakeClock clock;
  ActivityLog log;
  // 101 pushes, 1 ms apart, are one more than the log holds: m0 drops out, and m100 and m1 are
  // left at the two ends, 99 ms apart.
  for (int i = 0; i < 101; ++i) {
    log.push(i % 2 ? kLevelError : kLevelInfo, fmt::format("m{}", i), std::nullopt, clock);
    clock.advance(1ms);
  }
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().message, "m100");
  EXPECT_EQ(entries.back().message, "m1");
  EXPECT_EQ(entries.front().timestamp, entries.back().timestamp + 99);
  // The clock moves on once more after the last push, so m100 is stamped 1 ms before the present
  // time.
  EXPECT_EQ(entries.front().timestamp, unix_ms(clock.wall_now()) - 1);
  // Index 1 is m99, and odd numbers were pushed as errors.
  EXPECT_EQ(entries[1].level, "error");
  log.clear();
  EXPECT_TRUE(log.entries().empty());
}

TEST(ActivityLog, ATimeBeforeTheEpochStampsZero) {
  test::FakeClock clock;
  // Timestamps are unsigned, so 5 s before the epoch must become 0 and not wrap round to a huge
  // number.
  clock.set_wall(std::chrono::system_clock::time_point(-5s));
  ActivityLog log;
  log.push(kLevelInfo, "x", std::nullopt, clock);
  EXPECT_EQ(log.entries().at(0).timestamp, 0u);
}

TEST(ActivityLog, JsonShapes) {
  // Absent optionals vanish from the JSON instead of becoming null, while zero timings are still
  // written. Diagnostics that are present but empty print as {}.
  const struct {
    const char* name;
    ActivityEntry entry;
    const char* json;
  } cases[] = {
      {"no timings", {5, "error", "err:error.recording_failed", std::nullopt},
       R"j({"timestamp":5,"level":"error","message":"err:error.recording_failed"})j"},
      {"timings without model or diagnostics", {6, "info", "(empty)", LatencyInfo{12, 12, 0, 0, {}, {}}},
       R"j({"timestamp":6,"level":"info","message":"(empty)","latency":{"total_ms":12,"encode_ms":12,"api_ms":0,"inject_ms":0}})j"},
      {"everything",
       {7, "info", "héllo", LatencyInfo{60, 10, 40, 10, "m-1", SttDiagnostics{"m-1", 33}}},
       R"j({"timestamp":7,"level":"info","message":"héllo","latency":{"total_ms":60,"encode_ms":10,"api_ms":40,"inject_ms":10,"model":"m-1","diagnostics":{"stt_model":"m-1","stt_latency_ms":33}}})j"},
      {"diagnostics with nothing reported", {8, "info", "t", LatencyInfo{1, 1, 0, 0, "unknown", SttDiagnostics{}}},
       R"j({"timestamp":8,"level":"info","message":"t","latency":{"total_ms":1,"encode_ms":1,"api_ms":0,"inject_ms":0,"model":"unknown","diagnostics":{}}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the dumped text makes the order of the members part of the check.
    EXPECT_EQ(to_json(c.entry).dump(), c.json);
  }
  EXPECT_EQ(to_json(std::vector<ActivityEntry>{}).dump(), "[]");
}

class ActivityReload : public testing::Test {
 public:
  // The members are built before this body runs, so home_ already has its path.
  ActivityReload() { env_.set("XDG_CONFIG_HOME", home_.path().string()); }
  std::uint64_t now_ms() const { return unix_ms(clock_.wall_now()); }

  test::TempDir home_;
  test::ScopedEnv env_;
  test::FakeClock clock_;
};

TEST_F(ActivityReload, TakesTheNewest100TranscriptsOfTheLastWeek) {
  const std::uint64_t week = 7ull * 24 * 3600 * 1000;
  // Older than the week: never shown, even though they come first in the file.
  transcript_log::append_entry({now_ms() - week - 1, "en", "m", "too old", 5, 1});
  // The 250 entries start one second inside the week and follow 1 ms apart, oldest first, so the
  // newest 100 are t249 down to t150.
  for (int i = 0; i < 250; ++i) {
    // The total is missing where i % 4 is 2, as for 246; otherwise it is 100 + i, so 349 for t249.
    std::optional<std::uint64_t> total = i % 4 != 2 ? std::optional<std::uint64_t>(100 + i) : std::nullopt;
    // Only odd entries carry a service latency: 249 and 247 have one, 248 has none.
    std::optional<std::uint64_t> stt = i % 2 ? std::optional<std::uint64_t>(i) : std::nullopt;
    transcript_log::append_entry({now_ms() - week + 1000 + static_cast<std::uint64_t>(i), "en",
                                  i == 249 ? "" : "model-a", fmt::format("t{}", i), total, stt});
  }
  ActivityLog log;
  // This entry must be gone afterwards, since a reload replaces the content and does not add to
  // it.
  log.push(kLevelError, "from before", std::nullopt, clock_);
  reload_activity_log_from_disk(log, clock_);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().message, "t249");
  EXPECT_EQ(entries.back().message, "t150");
  // t249: total 349, the empty model kept as it was stored.
  EXPECT_EQ(to_json(entries[0]).dump(),
            fmt::format(R"j({{"timestamp":{},"level":"info","message":"t249","latency":{{"total_ms":349,"encode_ms":0,"api_ms":0,"inject_ms":0,"model":"","diagnostics":{{"stt_model":"","stt_latency_ms":249}}}}}})j",
                        now_ms() - week + 1000 + 249));
  // t248: total 348, latency 248 reported by the service.
  ASSERT_TRUE(entries[1].latency);
  EXPECT_EQ(entries[1].latency->diagnostics, (SttDiagnostics{"model-a", std::nullopt}));
  EXPECT_EQ(entries[2].latency->diagnostics, (SttDiagnostics{"model-a", 247}));
  // t246 has no total: no timings at all.
  EXPECT_EQ(entries[3].message, "t246");
  EXPECT_FALSE(entries[3].latency);
}

TEST_F(ActivityReload, NoFileOrABrokenClockEmptiesTheLog) {
  ActivityLog log;
  log.push(kLevelInfo, "kept until the reload", std::nullopt, clock_);
  reload_activity_log_from_disk(log, clock_);
  EXPECT_TRUE(log.entries().empty());

  // The file now holds an entry, so the empty result below comes from the clock standing before
  // the epoch.
  transcript_log::append_entry({5, "en", "m", "at the epoch", 1, std::nullopt});
  clock_.set_wall(std::chrono::system_clock::time_point(-1s));
  reload_activity_log_from_disk(log, clock_);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(ActivityReload, ReadsTheSignedInAccountsLog) {
  transcript_log::append_entry({now_ms(), "en", "m", "anonymous", 1, std::nullopt});
  // Signing in changes which log is used from here on. Both entries carry the same time, so only
  // the account can explain why the first one is not read.
  ASSERT_TRUE(session::save_email("a@b.c").ok());
  transcript_log::append_entry({now_ms(), "en", "m", "signed in", 1, std::nullopt});
  ActivityLog log;
  reload_activity_log_from_disk(log, clock_);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "signed in");
}

TEST(History, KeepsTheNewestTen) {
  History history;
  // Eleven additions to a history of ten push out t1.
  for (int i = 1; i <= 11; ++i) history.add(fmt::format("t{}", i));
  auto entries = history.entries();
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.front(), "t11");
  EXPECT_EQ(entries.back(), "t2");
}

}  // namespace
}  // namespace tavrine::app
