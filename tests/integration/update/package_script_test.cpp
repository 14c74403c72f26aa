// scripts/package and scripts/install as a user runs them: what the one makes, the other
// lays out, and the updater of an installed copy accepts.
#include <sys/stat.h>

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update_fixture.h"

namespace tavrine::update {
namespace {

namespace fsys = std::filesystem;
using tavrine::test::read_all;
using tavrine::test::write_all;
using test_support::UpdateFixture;

// Builds on the fixture's installed 0.7.10, its signing key and its service, so a package made by
// the script goes through the same updater as packages made in memory.
class PackageScriptTest : public UpdateFixture {
 protected:
  // An install tree as the build would make it, with a stub program.
  fsys::path make_tree(const std::string& version) {
    const auto tree = root_ / ("tree-" + version);
    for (const auto& e : tavrine::test::release_entries(version)) {
      // Folder entries are skipped because the parents of each file are created below.
      if (e.kind != tavrine::test::ArchiveEntry::Kind::File) continue;
      // Archive paths start with the release folder, which a build tree does not have:
      // tavrine-0.7.11/bin/tavrine becomes bin/tavrine.
      const auto path = tree / fsys::path(e.path).lexically_relative("tavrine-" + version);
      fsys::create_directories(path.parent_path());
      write_all(path, e.data);
      ::chmod(path.c_str(), e.mode);
    }
    fsys::create_directories(tree / "share/applications");
    write_all(tree / "share/applications/tavrine.desktop",
              "[Desktop Entry]\nType=Application\nName=tavrine\nExec=tavrine %u\nIcon=tavrine\n"
              "MimeType=x-scheme-handler/tavrine;\n");
    return tree;
  }
  // Returns the raw wait status, so callers compare it only with zero. The command passes through
  // a shell, which is why paths are put in single quotes.
  int run(const std::string& command) { return std::system(command.c_str()); }
};

TEST_F(PackageScriptTest, APackagedReleaseInstallsAndUpdatesAnInstalledCopy) {
  const auto out = root_ / "dist";
  ASSERT_EQ(run(fmt::format("'{}/scripts/package' --key '{}' --pubkey '{}' --url-base '{}/update/' --notes 'Faster "
                            "pastes' --out '{}' --tree '{}' >/dev/null",
                            TAVRINE_SOURCE_DIR, signer_.secret_key_file().string(), signer_.public_key_file().string(),
                            service_.base_url(), out.string(), make_tree("0.7.11").string())),
            0);
  const std::string name = "tavrine-0.7.11-linux-x86_64.tar.gz";
  const std::string package = read_all(out / name);
  const std::string signature = read_all(out / (name + ".minisig"));
  // The newlines on both sides make this match a complete line. The updater compares the version
  // in this comment with the one offered.
  EXPECT_NE(signature.find("\ntrusted comment: tavrine 0.7.11 linux-x86_64\n"), std::string::npos) << signature;

  const auto manifest = nlohmann::json::parse(read_all(out / "manifest.json"));
  EXPECT_EQ(manifest["version"], "0.7.11");
  EXPECT_EQ(manifest["url"], service_.base_url() + "/update/" + name);
  // The manifest carries the whole .minisig text in Base64, not just the signature line.
  EXPECT_EQ(manifest["signature"], tavrine::test::base64(signature));
  EXPECT_EQ(manifest["notes"], "Faster pastes");
  EXPECT_EQ(manifest["size"], package.size());

  fake::UpdateRelease release;
  release.manifest = read_all(out / "manifest.json");
  // Must equal the path in the manifest's url, because that is where the updater asks for the
  // package.
  release.package_path = "/update/" + name;
  release.package = package;
  service_.set_update(release);
  auto u = updater();
  auto found = u.check();
  // Two layers are checked: the check itself succeeded, and it found an update.
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->notes, std::optional<std::string>("Faster pastes"));
  auto installed = u.download_and_install(**found, {}, {});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(current_target(), "versions/0.7.11");

  // The same package laid out as a fresh user install, signature checked first.
  const auto home = root_ / "home";
  // The space in the prefix exercises quoting in the script, in the link and in the desktop entry.
  const auto prefix = home / "my opt/tavrine";
  // HOME and the XDG folders point into the temporary root, so the link and desktop entry stay out
  // of the real user's home.
  ASSERT_EQ(run(fmt::format("HOME='{0}' XDG_CONFIG_HOME='{0}/.config' XDG_DATA_HOME='{0}/.local/share' "
                            "'{1}/scripts/install' --prefix '{2}' --bin-dir '{0}/.local/bin' --pubkey '{3}' '{4}' "
                            ">/dev/null",
                            home.string(), TAVRINE_SOURCE_DIR, prefix.string(), signer_.public_key_file().string(),
                            (out / name).string())),
            0);
  EXPECT_EQ(fsys::read_symlink(prefix / "current"), "versions/0.7.11");
  EXPECT_EQ(tavrine::test::file_mode(prefix / ".staging") & 0777, 0700u);
  // The link is relative to its own folder: from home/.local/bin, two steps up lead to home, then
  // down into "my opt/tavrine". Going through current means a later update needs no new link.
  EXPECT_EQ(fsys::read_symlink(home / ".local/bin/tavrine"), "../../my opt/tavrine/current/bin/tavrine");
  const std::string entry = read_all(home / ".local/share/applications/tavrine.desktop");
  // The desktop file in the tree had the bare command tavrine. The installed one needs the full
  // path, in double quotes because of the space, with %u left outside them.
  EXPECT_NE(entry.find("\nExec=\"" + prefix.string() + "/current/bin/tavrine\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tavrine;\n"), std::string::npos) << entry;

  // A package whose signature is not the given key's is not installed.
  tavrine::test::Signer other;
  EXPECT_NE(run(fmt::format("'{}/scripts/install' --prefix '{}' --bin-dir '{}' --no-desktop --pubkey '{}' '{}' "
                            ">/dev/null 2>&1",
                            TAVRINE_SOURCE_DIR, (root_ / "other").string(), (root_ / "other-bin").string(),
                            other.public_key_file().string(), (out / name).string())),
            0);
  // Without a current link no version is active, so the refusal came before the install took
  // effect.
  EXPECT_FALSE(fsys::exists(root_ / "other/current"));
}

}  // namespace
}  // namespace tavrine::update
