#pragma once
// Where a user install lives and how its `current` link is switched:
//   <prefix>/versions/<v>/{bin/tavrine, bin/tavrine-app, lib/tavrine/…, share/tavrine/…, VERSION}
//   <prefix>/current -> versions/<v>
//   <prefix>/.staging/            (0700, same file system, empty between installs)
// Any other copy (a build tree, a system install) is not updated by the program.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/handle.h"
#include "base/result.h"

namespace tavrine::update {

struct InstallLayout {
  std::filesystem::path prefix;
  std::string version;  // the running one, the name of its folder under versions/

  std::filesystem::path versions() const { return prefix / "versions"; }
  std::filesystem::path staging() const { return prefix / ".staging"; }
  std::filesystem::path current() const { return prefix / "current"; }
  std::filesystem::path launcher() const { return current() / "bin" / "tavrine"; }
};

// Accepts only `<prefix>/versions/<version>/bin/tavrine` under a writable prefix that has a
// `current` link; makes the staging folder when it is missing.
Result<InstallLayout> find_install(const std::filesystem::path& self_exe, std::string_view version);

// Points `<prefix>/current` at `target` in one rename and flushes the prefix to disk.
Status point_current(const std::filesystem::path& prefix, const std::string& target);

}  // namespace tavrine::update
