#pragma once
// The updater: asks the packaged endpoint whether a newer version exists, downloads its
// package into the staging folder, checks the minisign signature over the whole file and
// its trusted comment before anything is unpacked, unpacks through our own filter, checks
// the new program, and switches `current` to it. Only a user install can have one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/handle.h"
#include "base/result.h"
#include "update/download.h"
#include "update/install_layout.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/unpack.h"

namespace tavrine::update {

struct UpdaterOptions {
  std::string endpoint;            // with {{target}} and {{current_version}}
  std::string public_key;          // Base64 of the minisign public-key file
  std::string current_version;
  std::filesystem::path self_exe;  // the running program
  HttpSettings http;
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
  UnpackLimits unpack;
  std::chrono::milliseconds probe_limit{10'000};
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  Manifest manifest;
};

// The install lock and what is needed to go back: held from the switch until the restart.
class Installed {
 public:
  Installed(Installed&&) noexcept;
  Installed& operator=(Installed&&) noexcept;
  ~Installed();

  const std::filesystem::path& launcher() const { return launcher_; }

  // Runs `exec` with the installed launcher. It returns only when the new process could
  // not be started; `current` then points back at the previous version.
  Status restart(const std::function<Status(const std::filesystem::path& launcher)>& exec);

 private:
  friend class Updater;
  struct Lock;
  Installed(std::unique_ptr<Lock> lock, InstallLayout layout, std::string previous, std::string version);

  std::unique_ptr<Lock> lock_;
  InstallLayout layout_;
  std::string previous_;  // the link's old target
  std::string version_;
  std::filesystem::path launcher_;
};

class Updater {
 public:
  // The packaged endpoint and key, and this process's own program. No other source.
  static Result<Updater> obtain();
  // The seam for tests: every value given.
  static Result<Updater> obtain(UpdaterOptions options);

  // None when the endpoint answers 204 or offers a version that is not newer.
  Result<std::optional<Update>> check() const;

  // `on_complete` runs once the whole package has arrived, before it is checked.
  Result<Installed> download_and_install(const Update& update, const ChunkFn& on_chunk,
                                         const std::function<void()>& on_complete) const;

  const InstallLayout& layout() const { return layout_; }

 private:
  Updater(UpdaterOptions options, PublicKey key, InstallLayout layout);

  UpdaterOptions options_;
  PublicKey key_;
  InstallLayout layout_;
};

}  // namespace tavrine::update
