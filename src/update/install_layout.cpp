/*
 * Works out an install's folders from the running program's path and switches its `current` link.
 * find_install checks the folder names, the link and write access, then prepares the staging
 * folder. point_current makes a new link under a temporary name and renames it over the old one,
 * so `current` exists at every moment.
 */
#include "update/install_layout.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrine::update {

// For /opt/t/versions/1.2.0/bin/tavrine and version 1.2.0, the four steps up end at the prefix
// /opt/t.
Result<InstallLayout> find_install(const std::filesystem::path& self_exe, std::string_view version) {
  const auto bin = self_exe.parent_path();
  const auto folder = bin.parent_path();
  const auto versions = folder.parent_path();
  const auto prefix = versions.parent_path();
  auto not_ours = [&] {
    return Err(fmt::format("{} is not a user install (<prefix>/versions/{}/bin/tavrine with a current link); "
                           "it is updated by whatever installed it",
                           self_exe.string(), version));
  };
  if (!self_exe.is_absolute() || self_exe.filename() != "tavrine" || bin.filename() != "bin" ||
      folder.filename() != version || versions.filename() != "versions" || prefix.empty())
    return not_ours();
  struct stat st{};
  // lstat looks at the link itself, so a real folder named `current` is refused.
  if (::lstat((prefix / "current").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return not_ours();
  if (::access(prefix.c_str(), W_OK) != 0 || ::access(versions.c_str(), W_OK) != 0)
    return Err(fmt::format("the install folder {} is not writable", prefix.string()));

  InstallLayout layout{prefix, std::string(version)};
  const auto staging = layout.staging();
  if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(fmt::format("cannot create {}: {}", staging.string(), std::strerror(errno)));
  struct stat staged{}, top{};
  // An existing entry was accepted above, so it must prove to be a real folder, not a link, and
  // owned by this user.
  if (::lstat(staging.c_str(), &staged) != 0 || !S_ISDIR(staged.st_mode) || staged.st_uid != ::geteuid())
    return Err(fmt::format("{} is not a folder of this user", staging.string()));
  // rename cannot cross file systems, so staging must lie on the same one as the prefix.
  if (::stat(prefix.c_str(), &top) != 0 || top.st_dev != staged.st_dev)
    return Err(fmt::format("{} is not on the install's file system", staging.string()));
  if ((staged.st_mode & 07777) != 0700) ::chmod(staging.c_str(), 0700);
  return layout;
}

Status point_current(const std::filesystem::path& prefix, const std::string& target) {
  UniqueFd dir(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Err(fmt::format("cannot open {}: {}", prefix.string(), std::strerror(errno)));
  // The process id keeps concurrent processes apart; a leftover with the same name is removed
  // first because symlinkat does not overwrite.
  const std::string temp = fmt::format(".current-{}.new", ::getpid());
  ::unlinkat(dir.get(), temp.c_str(), 0);
  if (::symlinkat(target.c_str(), dir.get(), temp.c_str()) != 0)
    return Err(fmt::format("cannot make the link to {}: {}", target, std::strerror(errno)));
  if (::renameat(dir.get(), temp.c_str(), dir.get(), "current") != 0) {
    // Saved because the unlinkat that follows may change errno.
    const int e = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Err(fmt::format("cannot switch current to {}: {}", target, std::strerror(e)));
  }
  ::fsync(dir.get());
  return {};
}

}  // namespace tavrine::update
