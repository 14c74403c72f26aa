#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/launcher.h"
#include "support/wait.h"
#include "update_fixture.h"

namespace tavrine::update {
namespace {

namespace fsys = std::filesystem;
using tavrine::test::ArchiveEntry;
using tavrine::test::fifo_entry;
using tavrine::test::file_entry;
using tavrine::test::hardlink_entry;
using tavrine::test::symlink_entry;
using tavrine::test::read_all;
using test_support::Offer;
using test_support::UpdateFixture;

class UpdaterTest : public UpdateFixture {
 protected:
  // Keeps running totals in downloaded and the totals as they were reported, one entry per
  // callback, so both lists have the same length.
  struct Progress {
    std::vector<std::uint64_t> downloaded;
    std::vector<std::optional<std::uint64_t>> totals;
    int completed = 0;
  };
  // Joins check and download into one result. A failed check gets the prefix "check: " and an
  // absent update becomes an error, so a caller can tell at which step it stopped.
  Result<Installed> install(const Updater& u, Progress& p) {
    auto found = u.check();
    if (!found.ok()) return Err("check: " + found.error());
    if (!*found) return Err("no update");
    std::uint64_t sum = 0;
    return u.download_and_install(
        **found,
        [&](std::size_t bytes, std::optional<std::uint64_t> total) {
          // The callback receives the size of each piece. Pieces of 1000 and 500 bytes are
          // recorded as 1000 and 1500.
          sum += bytes;
          p.downloaded.push_back(sum);
          p.totals.push_back(total);
        },
        [&] { ++p.completed; });
  }
};

// The extra entries come after those of a good release, so the unpacker has already accepted some
// files when it meets the one it must refuse.
std::vector<ArchiveEntry> release_with(const std::string& version, std::vector<ArchiveEntry> extra) {
  auto entries = tavrine::test::release_entries(version);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheInstallAsItWas) {
  const std::string top = "tavrine-0.7.11";
  const std::string canary = canary_.string();
  tavrine::test::Signer other;
  struct Row {
    const char* name;
    Offer offer;
    std::string error;  // a part of the error text
    // Changes the package after signing, or the signature file.
    std::function<void(std::string& package, std::string& signature)> tamper;
    UnpackLimits limits{};
  };
  // Flipping a bit always changes the byte and keeps the length, so the size in the manifest still
  // fits and the signature has to catch it.
  auto flip_byte = [](std::string& package, std::string&) { package[package.size() / 2] ^= 0x01; };
  // The package is signed with a comment for 0.7.12, which is then rewritten to 0.7.11. Both texts
  // have 14 characters. The comment now names the offered version, so only the signature over the
  // comment can reveal the edit.
  auto edit_comment = [](std::string&, std::string& sig) {
    const auto at = sig.find("tavrine 0.7.12");
    sig.replace(at, 14, "tavrine 0.7.11");
  };
  // A valid signature with the right comment, but from a key the updater was not given.
  auto resign_other = [&other](std::string& package, std::string& sig) {
    sig = other.sign(package, "tavrine 0.7.11 linux-x86_64");
  };
  Offer edited;
  edited.comment = "tavrine 0.7.12 linux-x86_64";
  Offer replay;  // a newer manifest around the signed package of an older version
  replay.comment = "tavrine 0.7.9 linux-x86_64";
  // Replaces the whole list of entries, so a row that needs a good release around its bad entry
  // goes through release_with().
  auto with = [](std::vector<ArchiveEntry> entries) {
    Offer o;
    o.entries = std::move(entries);
    return o;
  };
  // The canary paths make an escape visible, since a file written there would show up in
  // expect_untouched(). The symlink row needs both its entries: had the link been made, the file
  // after it would land in the canary. For the limits, 70,000 bytes exceed 64 * 1024 = 65,536, and
  // the release has at least four entries against a limit of 3. The row with the wrong VERSION
  // picks an entry by position, so it depends on the order of release_entries().
  const std::vector<Row> rows = {
      {"one byte flipped", {}, "signature does not match", flip_byte},
      {"another key", {}, "signed with another key", resign_other},
      {"edited trusted comment", edited, "trusted comment does not match", edit_comment},
      {"replay of an older package", replay, "not for version 0.7.11", nullptr},
      {"parent path", with(release_with("0.7.11", {file_entry("../x", "evil")})), "refused path", nullptr},
      {"parent path under the top",
       with(release_with("0.7.11", {file_entry(top + "/../../../../../canary/x", "evil")})), "refused path", nullptr},
      {"absolute path", with(release_with("0.7.11", {file_entry(canary + "/x", "evil")})), "refused path", nullptr},
      {"symlink pointing out",
       with(release_with("0.7.11", {symlink_entry(top + "/lib", canary), file_entry(top + "/lib/x", "evil")})),
       "neither a file nor a folder", nullptr},
      {"hardlink to a system file", with(release_with("0.7.11", {hardlink_entry(top + "/passwd", "/etc/passwd")})),
       "neither a file nor a folder", nullptr},
      {"hardlink into the canary",
       with(release_with("0.7.11", {hardlink_entry(top + "/keep", canary + "/keep")})),
       "neither a file nor a folder", nullptr},
      {"FIFO", with(release_with("0.7.11", {fifo_entry(top + "/fifo")})), "neither a file nor a folder", nullptr},
      {"entry outside the top folder", with(release_with("0.7.11", {file_entry("elsewhere/x", "evil")})),
       "outside its folder", nullptr},
      {"dot part", with(release_with("0.7.11", {file_entry(top + "/./x", "evil")})), "refused path", nullptr},
      {"oversized entry", with(release_with("0.7.11", {file_entry(top + "/big", std::string(70'000, 'x'))})),
       "too large", nullptr, UnpackLimits{10'000, 64 * 1024}},
      {"too many entries", {}, "more than 3 entries", nullptr, UnpackLimits{3, std::uint64_t{1} << 30}},
      {"VERSION of another version",
       with({file_entry(top + "/VERSION", "0.7.12\n"), tavrine::test::release_entries("0.7.11")[3]}),
       "VERSION is not 0.7.11", nullptr},
      {"program of another version",
       with({file_entry(top + "/VERSION", "0.7.11\n"),
             file_entry(top + "/bin/tavrine", "#!/bin/sh\necho tavrine 0.7.10\n", 0755)}),
       "not tavrine 0.7.11", nullptr},
      {"program that does not start",
       with({file_entry(top + "/VERSION", "0.7.11\n"), file_entry(top + "/bin/tavrine", "not a program", 0644)}),
       "does not start", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string package = tavrine::test::tar_gz(row.offer.entries ? *row.offer.entries
                                                                  : tavrine::test::release_entries("0.7.11"));
    std::string signature = signer_.sign(
        package, row.offer.comment ? *row.offer.comment : std::string("tavrine 0.7.11 linux-x86_64"));
    // The manifest is made from the package as signed, while the service sends it as changed. That
    // is how it would look if only the download had been altered.
    const std::string signed_package = package;
    // Runs after signing, since a change made earlier would be covered by the signature.
    if (row.tamper) row.tamper(package, signature);
    fake::UpdateRelease release;
    release.manifest = manifest_for(row.offer, signed_package, signature);
    release.package = package;
    service_.set_update(release);

    auto o = options();
    o.unpack = row.limits;
    auto u = Updater::obtain(o);
    ASSERT_TRUE(u.ok()) << u.error();
    auto found = u->check();
    // The manifest is good in every row and offers 0.7.11, so the check must succeed and the
    // refusal must come from download_and_install().
    ASSERT_TRUE(found.ok() && *found) << (found.ok() ? "no update" : found.error());
    int restarts = 0;
    auto installed = u->download_and_install(**found, {}, {});
    // Reached only if a package was wrongly accepted. The refused restart puts 0.7.10 back, so
    // that the following rows still start from the expected install.
    if (installed.ok()) {
      ADD_FAILURE() << "installed";
      (void)installed->restart([&](const fsys::path&) -> Status {
        ++restarts;
        return Err("test");
      });
      continue;
    }
    EXPECT_NE(installed.error().find(row.error), std::string::npos) << installed.error();
    EXPECT_EQ(restarts, 0);
    // Also requires an empty staging folder, so a refusal after unpacking has to clean up what it
    // wrote.
    expect_untouched();
  }
}

TEST_F(UpdaterTest, ADownloadThatGoesWrongLeavesTheInstallAsItWas) {
  const std::string package = tavrine::test::tar_gz(tavrine::test::release_entries("0.7.11"));
  const std::string signature = signer_.sign(package, "tavrine 0.7.11 linux-x86_64");
  struct Row {
    const char* name;
    std::optional<std::uint64_t> size;  // in the manifest
    std::optional<fake::Reply> reply;   // instead of the package
    std::uint64_t cap;
    std::string error;
  };
  fake::Reply stalled;
  stalled.body = package;
  // The reply stops after 100 bytes with the connection still open, so only the low speed limit
  // can end the wait.
  stalled.stall_body_after = 100;
  fake::Reply missing;
  missing.status = 404;
  // The package is the same throughout. The size rows move the manifest's number by 10 bytes in
  // either direction, and the cap of 1 << 20 is replaced by 100 in the row that has no size.
  const std::vector<Row> rows = {
      {"stalls", package.size(), stalled, 1 << 20, "too slow"},
      {"longer than the manifest says", package.size() - 10, std::nullopt, 1 << 20, "larger than"},
      {"shorter than the manifest says", package.size() + 10, std::nullopt, 1 << 20, "not the"},
      {"over the cap with no size", std::nullopt, std::nullopt, 100, "larger than 100 bytes"},
      {"not found", package.size(), missing, 1 << 20, "the package server answered 404"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A reply scripted for an earlier row would otherwise answer this one in place of the package.
    service_.clear_scripts();
    if (row.reply) service_.script("GET", "/update/package.tar.gz", *row.reply);
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(manifest_for({}, package, signature));
    if (row.size) manifest["size"] = *row.size;
    else manifest.erase("size");
    fake::UpdateRelease release;
    release.manifest = manifest.dump();
    release.package = package;
    // With no size in the manifest the reply gives no length either, so the cap can only be
    // enforced by counting the bytes as they arrive.
    release.chunked = !row.size;
    service_.set_update(release);
    auto o = options();
    // Shortens the fixture's 5 s so that the stalled row ends sooner.
    o.http.low_speed_time = std::chrono::seconds(1);
    o.max_package_bytes = row.cap;
    auto u = Updater::obtain(o);
    ASSERT_TRUE(u.ok()) << u.error();
    auto found = u->check();
    ASSERT_TRUE(found.ok() && *found);
    int completed = 0;
    auto installed = u->download_and_install(**found, {}, [&] { ++completed; });
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().find(row.error), std::string::npos) << installed.error();
    // The completion callback stands for a whole package, so a broken transfer must not call it.
    EXPECT_EQ(completed, 0);
    expect_untouched();
  }
}

TEST_F(UpdaterTest, TheSecondOfTwoInstallsAtOnceRefusesAndTheFirstCompletes) {
  const std::string package = offer({});
  fake::Reply held;
  held.body = package;
  held.content_type = "application/gzip";
  // The service keeps this reply back until open_gate(), which holds the first install in the
  // middle of its download.
  held.hold = true;
  service_.script("GET", "/update/package.tar.gz", held);

  auto first = updater();
  auto offered = first.check();
  ASSERT_TRUE(offered.ok() && *offered);
  // Empty until the thread fills it, and read only after join(), so it needs no lock of its own.
  std::optional<Result<Installed>> first_result;
  std::thread t([&] { first_result.emplace(first.download_and_install(**offered, {}, {})); });
  // Once the package has been requested the first install is under way and holds its lock. Without
  // this wait the second could start first.
  ASSERT_TRUE(service_.wait_for_requests(2));  // the manifest and the held package

  // Uses the offer already found, so no further check is needed and the refusal comes from the
  // install step.
  auto second = updater().download_and_install(**offered, {}, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "another update is being installed");
  EXPECT_EQ(current_target(), "versions/0.7.10");

  // Must come before join(), because the thread cannot finish while its reply is held.
  service_.open_gate();
  t.join();
  ASSERT_TRUE(first_result->ok()) << first_result->error();
  EXPECT_EQ(current_target(), "versions/0.7.11");
}

TEST_F(UpdaterTest, AnInstallLockHeldElsewhereRefusesThisInstall) {
  offer({});
  // Another copy's install holds the lock on the prefix.
  UniqueFd held(::open(prefix_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // flock works between open file descriptions, so a second one conflicts even within the same
  // process. That lets the test play another copy without starting one.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto u = updater();
  auto offered = u.check();
  ASSERT_TRUE(offered.ok() && *offered);
  auto refused = u.download_and_install(**offered, {}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "another update is being installed");
  // The lock is tried before the download, so a refused install costs no transfer.
  EXPECT_EQ(package_requests(), 0u);
  expect_untouched();
}

TEST_F(UpdaterTest, InstallsWithAndWithoutContentLengthAndRestartsThroughTheInstalledLauncher) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    // Back to the installed 0.7.10 for the second round.
    ASSERT_TRUE(point_current(prefix_, "versions/0.7.10").ok());
    // In the first round there is nothing to remove, and remove_all accepts a missing folder.
    fsys::remove_all(prefix_ / "versions/0.7.11");

    Offer o;
    o.chunked = chunked;
    // The chunked round leaves the size out of the manifest as well, so the total is unknown from
    // either source and must be reported as empty.
    o.with_size = !chunked;
    // Noise hardly compresses, which keeps the package big enough for more than one progress
    // report.
    o.entries = release_with("0.7.11", {file_entry("tavrine-0.7.11/share/tavrine/blob", tavrine::test::noise(400'000))});
    const std::string package = offer(o);
    Progress p;
    auto installed = install(updater(), p);
    ASSERT_TRUE(installed.ok()) << installed.error();

    EXPECT_EQ(p.completed, 1);
    ASSERT_FALSE(p.downloaded.empty());
    EXPECT_GT(p.downloaded.size(), 1u) << "one event per chunk";
    EXPECT_TRUE(std::is_sorted(p.downloaded.begin(), p.downloaded.end()));
    // Sorted order alone would allow equal neighbours, which a report of zero bytes would produce.
    // Finding no equal pair makes the growth strict.
    EXPECT_EQ(std::adjacent_find(p.downloaded.begin(), p.downloaded.end()), p.downloaded.end()) << "strictly growing";
    EXPECT_EQ(p.downloaded.back(), package.size());
    for (const auto& total : p.totals) {
      if (chunked) EXPECT_EQ(total, std::nullopt);
      else EXPECT_EQ(total, std::optional<std::uint64_t>(package.size()));
    }

    EXPECT_EQ(current_target(), "versions/0.7.11");
    // The version that was running is kept beside the new one, so a failed restart has something
    // to go back to.
    EXPECT_EQ(versions(), (std::vector<std::string>{"0.7.10", "0.7.11"}));
    EXPECT_EQ(staging(), std::vector<std::string>{});
    EXPECT_EQ(read_all(prefix_ / "current/share/tavrine/blob").size(), 400'000u);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(tavrine::test::file_mode(prefix_ / "current/bin/tavrine") & 0777, 0755u);
    EXPECT_EQ(tavrine::test::file_mode(prefix_ / "current/VERSION") & 0777, 0644u);

    EXPECT_EQ(installed->launcher(), prefix_ / "current/bin/tavrine");
  }
}

TEST_F(UpdaterTest, AFailedRestartSwitchesBackToThePreviousVersion) {
  offer({});
  Progress p;
  auto installed = install(updater(), p);
  ASSERT_TRUE(installed.ok()) << installed.error();
  std::vector<fsys::path> launched;
  auto restarted = installed->restart([&](const fsys::path& launcher) -> Status {
    launched.push_back(launcher);
    // Looks at the link from inside the callback, because after the failed restart it points to
    // 0.7.10 again.
    EXPECT_EQ(current_target(), "versions/0.7.11") << "switched before the restart";
    return Err("exec: No such file or directory");
  });
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), "cannot start the new version: exec: No such file or directory");
  EXPECT_EQ(launched, std::vector<fsys::path>{prefix_ / "current/bin/tavrine"});
  // Going back means more than moving the link: the 0.7.11 folder has to be gone too.
  expect_untouched();
}

TEST_F(UpdaterTest, KeepsThePreviousVersionAndPrunesOlderOnes) {
  // A version that is neither the running nor the new one. The install must remove it and keep
  // 0.7.10, the one it replaced.
  fsys::create_directories(prefix_ / "versions/0.7.8/bin");
  offer({});
  Progress p;
  auto installed = install(updater(), p);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(versions(), (std::vector<std::string>{"0.7.10", "0.7.11"}));
}

TEST_F(UpdaterTest, ARealRestartRunsTheNewVersion) {
  offer({});
  const auto marker = root_ / "restarted";
  // A successful exec never returns, so the update runs in a child and the test process stays to
  // judge it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through exec or _exit. Returning would run the rest of the tests twice
  // and destroy the parent's temporary folder.
  if (child == 0) {
    ::setenv("TAVRINE_TEST_MARKER", marker.c_str(), 1);
    auto u = Updater::obtain(options());
    if (!u.ok()) ::_exit(10);
    auto found = u->check();
    if (!found.ok() || !*found) ::_exit(11);
    auto installed = u->download_and_install(**found, {}, {});
    if (!installed.ok()) ::_exit(12);
    (void)installed->restart([](const fsys::path& launcher) { return shell::exec_program(launcher, {"--restarted"}); });
    ::_exit(13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 obtain, 11 check, 12 install, 13 exec failed";
  // The marker holds the version and the argument, so it shows both which program ran and that its
  // arguments arrived.
  EXPECT_EQ(read_all(marker), "0.7.11 --restarted\n");
  EXPECT_EQ(current_target(), "versions/0.7.11");
}

TEST_F(UpdaterTest, OnlyAUserInstallObtainsAnUpdater) {
  struct Row {
    const char* name;
    std::function<void(UpdaterOptions&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"build tree", [](UpdaterOptions& o) { o.self_exe = "/work/build/src/tavrine"; }, "is not a user install"},
      {"system install", [](UpdaterOptions& o) { o.self_exe = "/usr/bin/tavrine"; }, "is not a user install"},
      {"another version's folder",
       [this](UpdaterOptions& o) { o.self_exe = prefix_ / "versions/0.7.9/bin/tavrine"; }, "is not a user install"},
      {"no current link",
       [this](UpdaterOptions& o) {
         // The link stays away for the rows that follow. They must still report the key or the
         // endpoint, so those are judged before the install layout.
         fsys::remove(prefix_ / "current");
         o.self_exe = prefix_ / "versions/0.7.10/bin/tavrine";
       },
       "is not a user install"},
      {"no key", [](UpdaterOptions& o) { o.public_key.clear(); }, "this build has no update key"},
      {"bad key", [](UpdaterOptions& o) { o.public_key = "bm90IGEga2V5"; }, "not a minisign public key"},
      {"plain http endpoint",
       [](UpdaterOptions& o) {
         // The host is not the local machine, so the fixture's permission for plain http does not
         // apply.
         o.endpoint = "http://example.invalid/update/{{target}}/{{current_version}}";
       },
       "the update endpoint is not https"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from fresh options, so a change to them does not carry over to the next.
    auto o = options();
    row.change(o);
    auto u = Updater::obtain(o);
    ASSERT_FALSE(u.ok());
    EXPECT_NE(u.error().find(row.error), std::string::npos) << u.error();
  }
}

}  // namespace
}  // namespace tavrine::update
