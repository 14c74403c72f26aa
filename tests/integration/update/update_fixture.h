#pragma once
// A user install of 0.7.10 in a temporary prefix, a canary folder beside it, a minisign key
// pair and the stand-in that offers packages signed with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "support/package_writer.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace tavrine::update::test_support {

struct Offer {
  std::string version = "0.7.11";
  std::optional<std::vector<tavrine::test::ArchiveEntry>> entries;  // default: a good release
  std::optional<std::string> comment;                               // default: the version's
  std::optional<std::string> notes = "Faster pastes";
  bool chunked = false;
  bool with_size = true;
};

class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture();

  UpdaterOptions options() const;
  Updater updater() const;
  // Signs the package and offers it with its manifest; answers the package's bytes.
  std::string offer(const Offer& offer);
  void offer_manifest(const std::string& json);
  std::string manifest_for(const Offer& offer, const std::string& package, const std::string& signature) const;

  std::string current_target() const;
  std::vector<std::string> versions() const;
  std::vector<std::string> staging() const;
  std::vector<std::string> canary() const;
  std::size_t package_requests() const;
  // `current` at 0.7.10, no other version folder, the staging folder empty, the canary as made.
  void expect_untouched() const;

  tavrine::test::TempDir root_;
  std::filesystem::path prefix_;
  std::filesystem::path canary_;
  tavrine::test::Signer signer_;
  fake::FakeService service_;
};

}  // namespace tavrine::update::test_support
