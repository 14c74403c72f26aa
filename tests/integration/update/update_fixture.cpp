#include "update_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tavrine::update::test_support {
namespace {

namespace fsys = std::filesystem;
using tavrine::test::read_all;
using tavrine::test::write_all;

// Sorted because directory order is unspecified. A missing folder gives an empty list instead of
// an exception.
std::vector<std::string> names_in(const fsys::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// prefix_ and canary_ are derived from root_, so root_ has to be declared before them.
UpdateFixture::UpdateFixture() : prefix_(root_ / "opt/tavrine"), canary_(root_ / "canary") {
  fsys::create_directories(canary_);
  write_all(canary_ / "keep", "canary");
  // The installed copy is laid out by the install script users run.
  const auto package = root_ / "tavrine-0.7.10-linux-x86_64.tar.gz";
  write_all(package, tavrine::test::tar_gz(tavrine::test::release_entries("0.7.10")));
  const std::string command =
      fmt::format("'{}/scripts/install' --prefix '{}' --bin-dir '{}' --no-desktop '{}' >/dev/null", TAVRINE_SOURCE_DIR,
                  prefix_.string(), (root_ / "bin").string(), package.string());
  // ASSERT macros return from the function and so cannot be used in a constructor. The failure is
  // recorded and construction goes on.
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "scripts/install failed";
  fsys::remove(package);
}

UpdaterOptions UpdateFixture::options() const {
  UpdaterOptions o;
  // The double braces are for the updater to fill in. This string does not pass through fmt, so
  // they stay as written.
  o.endpoint = service_.base_url() + "/update/{{target}}/{{current_version}}";
  o.public_key = signer_.packaged_public_key();
  o.current_version = "0.7.10";
  o.self_exe = prefix_ / "versions/0.7.10/bin/tavrine";
  // Covers only the local machine: a plain http endpoint on another host is refused even with this
  // set.
  o.http.loopback_http = true;
  o.http.low_speed_time = std::chrono::seconds(5);
  return o;
}

Updater UpdateFixture::updater() const {
  auto u = Updater::obtain(options());
  // Throwing lets tests use the updater directly, and the test framework reports the exception as
  // a failure.
  if (!u.ok()) throw std::runtime_error(u.error());
  return std::move(*u);
}

// Package and signature are passed separately from what is served, so a test can describe the
// signed package and serve a changed one.
std::string UpdateFixture::manifest_for(const Offer& offer, const std::string& package,
                                        const std::string& signature) const {
  nlohmann::ordered_json m;
  m["version"] = offer.version;
  m["url"] = service_.base_url() + "/update/package.tar.gz";
  m["signature"] = tavrine::test::base64(signature);
  m["notes"] = offer.notes ? nlohmann::ordered_json(*offer.notes) : nlohmann::ordered_json(nullptr);
  // Left out altogether, not set to null, when the offer is to have no size.
  if (offer.with_size) m["size"] = package.size();
  return m.dump();
}

std::string UpdateFixture::offer(const Offer& offer) {
  const auto entries = offer.entries ? *offer.entries : tavrine::test::release_entries(offer.version);
  std::string package = tavrine::test::tar_gz(entries);
  // The signed comment names the version, for example "tavrine 0.7.11 linux-x86_64". Setting it
  // separately lets a manifest for one version carry a package signed for another.
  const std::string signature =
      signer_.sign(package, offer.comment ? *offer.comment : fmt::format("tavrine {} linux-x86_64", offer.version));
  fake::UpdateRelease release;
  release.manifest = manifest_for(offer, package, signature);
  release.package = package;
  release.chunked = offer.chunked;
  release.chunk_bytes = 1024;
  service_.set_update(release);
  return package;
}

// Serves the text unchanged, so it may be malformed. Tests use the empty string for "no update".
void UpdateFixture::offer_manifest(const std::string& json) {
  fake::UpdateRelease release;
  release.manifest = json;
  release.package = "unused";
  service_.set_update(release);
}

std::string UpdateFixture::current_target() const { return fsys::read_symlink(prefix_ / "current").string(); }
std::vector<std::string> UpdateFixture::versions() const { return names_in(prefix_ / "versions"); }
std::vector<std::string> UpdateFixture::staging() const { return names_in(prefix_ / ".staging"); }
std::vector<std::string> UpdateFixture::canary() const { return names_in(canary_); }

// Counts only the path that manifest_for() writes, so a package served under another name is not
// included.
std::size_t UpdateFixture::package_requests() const {
  return service_.requests("GET", "/update/package.tar.gz").size();
}

void UpdateFixture::expect_untouched() const {
  EXPECT_EQ(current_target(), "versions/0.7.10");
  EXPECT_EQ(versions(), std::vector<std::string>{"0.7.10"});
  EXPECT_EQ(staging(), std::vector<std::string>{});
  EXPECT_EQ(canary(), std::vector<std::string>{"keep"});
  // The list of names would not show a file overwritten in place, so the content is compared too.
  EXPECT_EQ(read_all(canary_ / "keep"), "canary");
}

}  // namespace tavrine::update::test_support
