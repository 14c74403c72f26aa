/*
 * Walks a package entry by entry with libarchive and writes its files and folders itself, not
 * through libarchive's own extraction. For each entry unpack_package checks count, type and name,
 * and parts_under_top turns the name into path parts. open_folders then opens or creates the
 * folders one descriptor at a time, and write_all copies the data out. The first refusal or failed
 * call ends the run with an error, leaving earlier entries on disk.
 */
#include "update/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/handle.h"

namespace tavrine::update {
namespace {

using Archive = CHandle<struct archive, archive_read_free>;

std::string sys_error(std::string_view what, std::string_view path) {
  return fmt::format("cannot {} {}: {}", what, path, std::strerror(errno));
}

// The parts below the top folder, or an error for any name the filter refuses.
Result<std::vector<std::string>> parts_under_top(const char* name, std::string_view top, bool folder) {
  if (!name) return Err("the package holds an entry without a readable name");
  std::string_view path(name);
  auto refuse = [&] { return Err(fmt::format("the package holds a refused path {:?}", path)); };
  // Tar folder names usually end in a slash. Just one is dropped: "top/bin/" gives {top, bin},
  // while "top/bin//" still ends in an empty part and is refused, as is a file name ending in a
  // slash.
  if (folder && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path.front() == '/') return refuse();
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return refuse();
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.front() != top) return Err(fmt::format("the package holds {:?} outside its folder {}", path, top));
  return parts;
}

// Opens (creating when missing) each folder of `parts` below `root`, never through a link.
Result<UniqueFd> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
  // The walk moves along a duplicate, so `root` itself stays open for the next entry.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return Err(sys_error("open", "the unpack folder"));
  for (std::size_t i = 0; i < count; ++i) {
    const char* part = parts[i].c_str();
    // An existing name is fine here, since many entries share a folder; if it is a file or a link,
    // the openat below fails.
    if (::mkdirat(current.get(), part, 0755) != 0 && errno != EEXIST) return Err(sys_error("create", parts[i]));
    UniqueFd next(::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Err(sys_error("open", parts[i]));
    current = std::move(next);
  }
  return current;
}

Status write_all(int fd, const void* data, std::size_t size, std::string_view name) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // write may take less than asked: if 40000 of 65536 bytes go out, the loop sends the other
    // 25536.
    const ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(sys_error("write", name));
    }
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

Status unpack_package(int archive_fd, int dest_fd, std::string_view top, const UnpackLimits& limits) {
  // Whoever used the descriptor before may have left its offset elsewhere, such as at the end.
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) return Err(sys_error("rewind", "the package"));
  Archive a(archive_read_new());
  if (!a) return Err("cannot start reading the package");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archive_fd, 64 * 1024) != ARCHIVE_OK)
    return Err(fmt::format("the package is not a gzip-compressed tar: {}", archive_error_string(a.get())));

  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  std::vector<char> block(64 * 1024);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Err(fmt::format("the package cannot be read: {}", archive_error_string(a.get())));
    if (++entries > limits.max_entries) return Err(fmt::format("the package holds more than {} entries", limits.max_entries));

    const char* name = archive_entry_pathname(entry);
    const std::string shown = name ? name : "";
    const mode_t type = archive_entry_filetype(entry);
    // A tar hard link can be reported with the regular file type, so the link fields are checked
    // besides the type.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return Err(fmt::format("the package holds {:?}, which is neither a file nor a folder", shown));
    auto parts = parts_under_top(name, top, type == AE_IFDIR);
    if (!parts.ok()) return Err(parts.error());

    if (type == AE_IFDIR) {
      auto folder = open_folders(dest_fd, *parts, parts->size());
      if (!folder.ok()) return Err(folder.error());
      continue;
    }
    if (parts->size() < 2) return Err(fmt::format("the package's top {:?} is not a folder", shown));
    // The announced size is refused before the file is created. `bytes` cannot exceed max_bytes
    // here, so the subtraction does not wrap: with a limit of 100 and 70 written, a size of 31
    // fails.
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes - bytes)
      return Err(fmt::format("the package's {:?} is too large", shown));

    // Leaves out the last part, the file's name; missing parents are created even without entries
    // of their own.
    auto folder = open_folders(dest_fd, *parts, parts->size() - 1);
    if (!folder.ok()) return Err(folder.error());
    // Any execute bit gives 0755, otherwise 0644: 0700 becomes 0755 and 0600 becomes 0644, and a
    // set-uid bit is lost.
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // With O_EXCL a second entry of the same path fails here instead of overwriting the first.
    UniqueFd out(::openat(folder->get(), parts->back().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return Err(sys_error("create", shown));
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), block.data(), block.size());
      if (n < 0) return Err(fmt::format("the package cannot be read: {}", archive_error_string(a.get())));
      if (n == 0) break;
      bytes += static_cast<std::uint64_t>(n);
      if (bytes > limits.max_bytes) return Err(fmt::format("the package unpacks to more than {} bytes", limits.max_bytes));
      if (auto w = write_all(out.get(), block.data(), static_cast<std::size_t>(n), shown); !w.ok()) return w;
    }
    // The umask must not decide what the new version may run.
    if (::fchmod(out.get(), mode) != 0) return Err(sys_error("set the mode of", shown));
  }
  return {};
}

}  // namespace tavrine::update
