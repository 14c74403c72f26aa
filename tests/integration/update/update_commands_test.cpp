#include "app/update_commands.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/fake/fake_app_handle.h"
#include "update_fixture.h"

namespace tavrine::app {
namespace {

namespace fsys = std::filesystem;
using log::Level;
using update::test_support::Offer;
using update::test_support::UpdateFixture;

class UpdateCommandsTest : public UpdateFixture {
 protected:
  // A restart that worked would replace the test process. Returning an error keeps the test
  // running and sends install_update down its undo path.
  UpdateSeams seams() {
    UpdateSeams s;
    s.obtain = [this] { return update::Updater::obtain(options()); };
    s.restart = [this](const fsys::path& launcher) -> Status {
      launched_.push_back(launcher);
      return Err("exec refused in the test");
    };
    return s;
  }
  // The payloads stay ordered_json so that tests can compare their text, key order included.
  std::vector<nlohmann::ordered_json> emitted(std::string_view event) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : app_.emitted())
      if (e.event == event) out.push_back(e.payload);
    return out;
  }

  shell::FakeAppHandle app_;
  std::vector<fsys::path> launched_;
};

TEST_F(UpdateCommandsTest, ChecksAnswerNullForNoUpdateAndTheOfferOtherwise) {
  struct Row {
    const char* name;
    std::function<void()> serve;
    nlohmann::ordered_json expected;
  };
  // The version rows need semantic ordering. As text, 0.7.9 would sort after 0.7.10 and look
  // newer, and 0.7.10-rc.1 comes before 0.7.10 although it is longer. The empty manifest stands
  // for the 204 answer.
  const std::vector<Row> rows = {
      {"204", [this] { offer_manifest(""); }, nullptr},
      {"the running version", [this] { Offer o; o.version = "0.7.10"; offer(o); }, nullptr},
      {"an older version", [this] { Offer o; o.version = "0.7.9"; offer(o); }, nullptr},
      {"a pre-release of the running version", [this] { Offer o; o.version = "0.7.10-rc.1"; offer(o); }, nullptr},
      {"a newer version", [this] { offer({}); }, {{"body", "Faster pastes"}, {"version", "0.7.11"}}},
      {"a newer version without notes",
       [this] {
         // Without notes the manifest holds a null, and the answer must keep the body key with
         // null instead of leaving it out.
         Offer o;
         o.notes.reset();
         offer(o);
       },
       {{"body", nullptr}, {"version", "0.7.11"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.serve();
    auto answer = check_update(seams().obtain);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Comparing the dumped text also pins the key order, body before version.
    EXPECT_EQ(answer->dump(), row.expected.dump());
  }
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_TRUE(app_.emitted().empty()) << "a check sends no event";
}

TEST_F(UpdateCommandsTest, ABadAnswerIsACheckFailure) {
  const struct {
    const char* name;
    std::string manifest;
    std::string error;
  } rows[] = {
      {"not JSON", "{", "Update check failed: the update manifest is not a JSON object"},
      {"no version", R"({"url":"https://x.invalid/p","signature":"AA=="})",
       "Update check failed: the update manifest has no version"},
      {"not a semantic version", R"({"version":"0.8","url":"https://x.invalid/p","signature":"AA=="})",
       "Update check failed: the update manifest's version '0.8' is not a semantic version"},
      {"plain http elsewhere", R"({"version":"0.8.0","url":"http://x.invalid/p","signature":"AA=="})",
       "Update check failed: the update manifest has no https url"},
      {"signature not Base64", R"({"version":"0.8.0","url":"https://x.invalid/p","signature":"%%"})",
       "Update check failed: the update manifest's signature is not Base64"},
      {"notes a number", R"({"version":"0.8.0","url":"https://x.invalid/p","signature":"AA==","notes":3})",
       "Update check failed: the update manifest's notes are not text"},
      {"size negative", R"({"version":"0.8.0","url":"https://x.invalid/p","signature":"AA==","size":-1})",
       "Update check failed: the update manifest's size is not a number of bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    offer_manifest(row.manifest);
    auto answer = check_update(seams().obtain);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), row.error);
    // Installing starts with the same check, so a bad manifest must give the same words from both
    // commands.
    auto install = install_update(app_, seams());
    EXPECT_EQ(install.error(), row.error);
  }
  fake::Reply down;
  down.status = 500;
  // This is the fixture's endpoint with both placeholders filled in: the target is linux-x86_64
  // and the current version 0.7.10. A scripted reply must name the exact path.
  service_.script("GET", "/update/linux-x86_64/0.7.10", down);
  EXPECT_EQ(check_update(seams().obtain).error(), "Update check failed: the update server answered 500");
  EXPECT_EQ(package_requests(), 0u);
  expect_untouched();
}

TEST_F(UpdateCommandsTest, WithoutAnUpdaterBothCommandsSaySo) {
  UpdateSeams s = seams();
  // Only the path of the running program changes, so the refusal comes from where it lies and not
  // from the key or the endpoint.
  s.obtain = [this] {
    auto o = options();
    o.self_exe = "/work/build/src/tavrine";
    return update::Updater::obtain(o);
  };
  const std::string expected =
      "Updater init failed: /work/build/src/tavrine is not a user install (<prefix>/versions/0.7.10/bin/tavrine "
      "with a current link); it is updated by whatever installed it";
  EXPECT_EQ(check_update(s.obtain).error(), expected);
  EXPECT_EQ(install_update(app_, s).error(), expected);
}

TEST_F(UpdateCommandsTest, ADowngradeIsNoUpdateAndNothingIsDownloaded) {
  Offer o;
  o.version = "0.7.9";
  offer(o);
  auto check = check_update(seams().obtain);
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check->is_null());
  // The check answers null for an older version, while the install command has to turn the same
  // finding into an error.
  EXPECT_EQ(install_update(app_, seams()).error(), "No update available");
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_TRUE(launched_.empty());
  expect_untouched();
}

TEST_F(UpdateCommandsTest, InstallReportsEachChunkThenRestartsThroughTheInstalledLauncher) {
  Offer o;
  // A chunked reply has no Content-Length, and that is why total is null in every event below.
  o.chunked = true;
  o.entries = tavrine::test::release_entries("0.7.11");
  // Noise hardly compresses, so the package stays large enough to arrive in several pieces.
  o.entries->push_back(tavrine::test::file_entry("tavrine-0.7.11/share/tavrine/blob", tavrine::test::noise(400'000)));
  const std::string package = offer(o);
  // The capture must exist before the install starts, or the completion line would be missed.
  log::ScopedCapture cap;
  auto failed = install_update(app_, seams());
  // The test's restart refuses, so the command answers and the install is undone.
  EXPECT_EQ(failed.error(), "Update install failed: cannot start the new version: exec refused in the test");
  // The path goes through current, so the link has to be on the new version by the time of the
  // restart.
  EXPECT_EQ(launched_, std::vector<fsys::path>{prefix_ / "current/bin/tavrine"});
  EXPECT_TRUE(cap.contains(Level::Info, "Update download complete, ready to install"));

  const auto progress = emitted("update-download-progress");
  ASSERT_GT(progress.size(), 1u);
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(p.dump().rfind("{\"downloaded\":", 0), 0u) << "keys in alphabetical order";
    // Each event carries the running total, not the size of its piece. Starting from 0 also rules
    // out a first event without data.
    EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
    last = p["downloaded"].get<std::uint64_t>();
    EXPECT_TRUE(p["total"].is_null());
  }
  EXPECT_EQ(last, package.size());
  expect_untouched();
}

// The result of run_update_cycle says whether the task goes on: true after no update, a failed
// check or an offer, and false when no updater can be obtained.
TEST_F(UpdateCommandsTest, TheTaskAnnouncesAnOfferAndLogsEveryOutcome) {
  log::ScopedCapture cap;
  offer_manifest("");
  EXPECT_TRUE(run_update_cycle(app_, seams().obtain));
  EXPECT_TRUE(cap.contains(Level::Info, "No update available"));

  offer_manifest("{");
  EXPECT_TRUE(run_update_cycle(app_, seams().obtain)) << "a failed check is tried again next cycle";
  EXPECT_TRUE(cap.contains(Level::Warn, "Update check failed: the update manifest is not a JSON object"));
  // The first two cycles only write to the log. This has to be checked before the offer, which
  // does send an event.
  EXPECT_TRUE(app_.emitted().empty());

  offer({});
  EXPECT_TRUE(run_update_cycle(app_, seams().obtain));
  EXPECT_TRUE(cap.contains(Level::Info, "Update available: 0.7.11"));
  const auto announced = emitted("update-available");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].dump(), R"({"body":"Faster pastes","version":"0.7.11"})");
  EXPECT_EQ(package_requests(), 0u);

  // Takes the place of the obtain seam, so the cycle fails before it can ask the service anything.
  auto no_updater = []() -> Result<update::Updater> { return Err("not a user install"); };
  EXPECT_FALSE(run_update_cycle(app_, no_updater)) << "the task ends";
  EXPECT_TRUE(cap.contains(Level::Warn, "Updater init failed: not a user install"));
}

}  // namespace
}  // namespace tavrine::app
