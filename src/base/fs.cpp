/*
 * Reads, replaces, creates and clears away files, and reports failures as text that names the
 * path. Both atomic_write and create_if_absent resolve links with write_target, fill a TempFile
 * beside the target and then publish it in one step, by rename or by link, so readers of the
 * target do not meet half-written content. Generated temporary names hold the process id, from
 * which remove_stale_temp_files tells abandoned files from those still in use. Reading by path
 * goes through open_regular, which turns away anything but a regular file.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <charconv>
#include <chrono>
#include <regex>
#include <vector>

#include "base/handle.h"
#include "base/process.h"

namespace tavrine {

namespace fs {
namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped: if 4 of 10
// bytes are taken, the next call starts at byte 4 with 6 left. A call interrupted by a signal is
// repeated.
Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare name such as notes.txt has an empty parent, which cannot be opened as a folder; "."
  // stands for the working folder.
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Flushing the folder makes a new or replaced name survive a power loss. It is best effort: by
// then the file is already in place, so a failure here is not reported.
void sync_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// A fully written, flushed temporary file beside `path`; removed again unless released.
class TempFile {
 public:
  // A constructor cannot answer a Status, so a failed open leaves its errno in error_, and fill
  // reports it.
  TempFile(const std::filesystem::path& path, std::string_view temp_name) : target_(path) {
    if (!temp_name.empty()) {
      const std::string name = (folder_of(path) / temp_name).string();
      // O_EXCL refuses a name that is already there. name_ is set only after success, so the
      // destructor does not unlink a file that somebody else made under this name.
      fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_.valid()) name_ = name;
      else error_ = errno;
      return;
    }
    // The process id tells a later start whether anyone may still be writing it.
    std::string pattern =
        (folder_of(path) / fmt::format(".{}.tmp.{}.XXXXXX", path.filename().string(), ::getpid())).string();
    // mkostemp replaces the six X characters in place, so it needs a writable copy that ends in a
    // zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd_.reset(::mkostemp(buf.data(), O_CLOEXEC));
    if (fd_.valid()) name_ = buf.data();
    else error_ = errno;
  }
  ~TempFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Sets the mode, writes all data and flushes it, in that order. After an error the file keeps
  // its name here, and the destructor removes it.
  Status fill(std::string_view data, mode_t mode) {
    if (!fd_.valid()) return Err(errno_text("cannot create a temporary file for", target_, error_));
    // The file starts out readable by the user alone. fchmod then sets the exact mode, which the
    // umask would have narrowed at creation.
    if (::fchmod(fd_.get(), mode) != 0) return Err(errno_text("cannot set the mode of", name_, errno));
    if (auto st = write_all(fd_.get(), data); !st) return Err(fmt::format("cannot write {}: {}", name_, st.error()));
    // The data must be on disk before the caller publishes the name; otherwise a crash could leave
    // the final name on an empty or partial file.
    if (::fsync(fd_.get()) != 0) return Err(errno_text("cannot flush", name_, errno));
    fd_.reset();
    return {};
  }
  const std::string& name() const { return name_; }
  // Called once the rename has taken the temporary name away; forgetting it keeps the destructor
  // from unlinking whatever may have that name by then.
  void release() { name_.clear(); }

 private:
  UniqueFd fd_;
  std::filesystem::path target_;
  std::string name_;
  int error_ = 0;
};

std::string_view kind_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

std::string not_regular_text(const std::filesystem::path& path, mode_t mode) {
  return fmt::format("{} is not a regular file but {}", path.string(), kind_name(mode));
}

}  // namespace

// Opens first and checks the kind afterwards. O_NONBLOCK keeps a FIFO without a writer from
// blocking a read-only open, and O_NOCTTY keeps a terminal from becoming the controlling one.
OpenedFile open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  OpenedFile out;
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  struct stat st{};
  if (!fd.valid()) {
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    // A FIFO without a reader (ENXIO) or a folder opened for writing (EISDIR): say what is there.
    if (err != ENOENT && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      out.failure = OpenedFile::Failure::NotRegular;
      out.error = not_regular_text(path, st.st_mode);
    } else {
      out.failure = err == ENOENT ? OpenedFile::Failure::Missing : OpenedFile::Failure::Refused;
      out.error = errno_text("cannot open", path, err);
    }
    return out;
  }
  // fstat asks about the file actually opened, so the answer holds even if the path has been
  // replaced since.
  if (::fstat(fd.get(), &st) != 0) {
    out.failure = OpenedFile::Failure::Refused;
    out.error = errno_text("cannot stat", path, errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.failure = OpenedFile::Failure::NotRegular;
    out.error = not_regular_text(path, st.st_mode);
    return out;
  }
  // Non-blocking mode was wanted for the open alone; the caller gets a descriptor without it.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl != -1) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  out.fd = std::move(fd);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened.ok()) return Err(opened.error);
  return read_open_file(opened.fd.get(), path, max_bytes);
}

Result<std::string> read_open_file(int fd, const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Err(errno_text("cannot stat", path, errno));
  // An oversized file is turned away before anything is read. A size equal to max_bytes still
  // passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return Err(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_text("cannot read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat; the limit holds for what we actually read.
    if (out.size() > max_bytes) return Err(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  }
  return out;
}

// Follows a chain of links to the place a write should land. The first name that is missing or is
// no link is the answer, so a dangling link yields the path it points to. A link of another user,
// an unreadable link or more than 40 hops yields the path as given, and a rename then replaces
// that link instead of following it.
std::filesystem::path write_target(const std::filesystem::path& path) {
  constexpr int kMaxHops = 40;  // as the kernel allows
  std::filesystem::path p = path;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (st.st_uid != ::geteuid()) return path;
    std::error_code ec;
    auto next = std::filesystem::read_symlink(p, ec);
    if (ec || next.empty()) return path;
    // A relative link counts from the folder of the link itself: /a/b pointing to ../c gives
    // /a/../c.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return path;
}

Status atomic_write(const std::filesystem::path& path, std::string_view data, mode_t mode,
                    std::string_view temp_name) {
  const auto target = write_target(path);
  struct stat st{};
  // Without this check, the rename would put a regular file in place of the device, FIFO or socket
  // the link leads to.
  if (target != path && ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Err(not_regular_text(path, st.st_mode));
  TempFile tmp(target, temp_name);
  // On this return and on a failed rename, the destructor of `tmp` removes the temporary file and
  // the old target stays as it was.
  if (auto filled = tmp.fill(data, mode); !filled) return filled;
  if (::rename(tmp.name().c_str(), target.c_str()) != 0) return Err(errno_text("cannot replace", target, errno));
  tmp.release();
  sync_folder(folder_of(target));
  return {};
}

Result<bool> create_if_absent(const std::filesystem::path& given, std::string_view data, mode_t mode,
                              std::string_view temp_name) {
  // A link the user made before the file existed: the file is created where it points.
  const auto path = write_target(given);
  TempFile tmp(path, temp_name);
  if (auto st = tmp.fill(data, mode); !st) return Err(st.error());
  // link() never replaces: whoever links first wins, and readers see only a complete file.
  if (::link(tmp.name().c_str(), path.c_str()) != 0) {
    // An existing file is no error: false tells the caller that its data was not used.
    if (errno == EEXIST) return false;
    return Err(errno_text("cannot create", path, errno));
  }
  // `tmp` is deliberately not released: the file now has two names, and the destructor removes the
  // temporary one.
  sync_folder(folder_of(path));
  return true;
}

// Creates the folder with its parents, or takes an existing one, and leaves it with mode 0700. A
// link is accepted only with Links::FollowOwn and only when this user owns it.
Status ensure_private_dir(const std::filesystem::path& path, Links links) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", path.string(), ec.message()));
  struct stat st{};
  // lstat shows the link itself; the stat further down then replaces st with the data of the
  // folder behind it.
  if (::lstat(path.c_str(), &st) != 0) return Err(errno_text("cannot stat", path, errno));
  if (S_ISLNK(st.st_mode) && links == Links::FollowOwn) {
    if (st.st_uid != ::geteuid()) return Err(fmt::format("{} is a link of another user", path.string()));
    if (::stat(path.c_str(), &st) != 0) return Err(errno_text("cannot stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Err(fmt::format("{} is not a folder", path.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return Err(errno_text("cannot make private", path, errno));
  return {};
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view suffix) {
  constexpr int kAttempts = 1000;
  for (int i = 1; i <= kAttempts; ++i) {
    std::filesystem::path aside = path;
    aside += i == 1 ? std::string(suffix) : fmt::format("{}.{}", suffix, i);
    // RENAME_NOREPLACE joins the test for a free name and the move into one step, so a file that
    // appears in between is not overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return Err(errno_text("cannot move aside", path, errno));
  }
  return Err(fmt::format("cannot move aside {}: {} names are taken", path.string(), kAttempts));
}

// True only when the whole text is a process id and no such process is alive. Empty text, trailing
// characters or a number too large for pid_t give false, so the caller keeps the file.
bool writer_gone(std::string_view pid_digits) {
  pid_t pid = 0;
  const char* last = pid_digits.data() + pid_digits.size();
  auto [end, err] = std::from_chars(pid_digits.data(), last, pid);
  return err == std::errc() && end == last && !process_alive(pid);
}

// Offers `stale` the regular files of this user directly inside `folder` and unlinks those it
// picks. A folder that cannot be read gives an empty list, and an error midway ends the walk with
// what was removed so far.
std::vector<std::filesystem::path> remove_own_files_if(
    const std::filesystem::path& folder, const std::function<bool(const std::string&, const struct stat&)>& stale) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    // lstat does not follow links, so a link fails the regular-file test and is left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (stale(it->path().filename().string(), st) && ::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& folder,
                                                           std::string_view for_file) {
  // <name> is group 1, the writer's process id group 2 (absent in the old unnumbered form).
  static const std::regex kNumbered[] = {
      std::regex(R"(^\.(.+)\.tmp\.([0-9]+)\.[A-Za-z0-9]{6}$)"),  // atomic_write
      std::regex(R"(^(.+)\.tmp-([0-9]+)-[0-9]+$)"),                // the settings writer
      std::regex(R"(^(.+)\.tmp\.([0-9]+)$)"),                     // the transcript prune
  };
  static const std::regex kUnnumbered(R"(^\.(.+)\.tmp\.[A-Za-z0-9]{6}$)");
  constexpr auto kUnnumberedAge = std::chrono::minutes(1);

  // The first numbered pattern that matches decides: .notes.json.tmp.1234.aB3xYz gives the name
  // notes.json and the process 1234, and goes if that process is gone. An empty for_file accepts
  // every name.
  return remove_own_files_if(folder, [&](const std::string& name, const struct stat& st) {
    std::smatch m;
    for (const auto& re : kNumbered) {
      if (std::regex_match(name, m, re))
        return writer_gone(m[2].str()) && (for_file.empty() || m[1].str() == for_file);
    }
    if (!std::regex_match(name, m, kUnnumbered) || (!for_file.empty() && m[1].str() != for_file)) return false;
    // Without a process id, age must stand in: a file changed within the last minute may still be
    // in the middle of a write.
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    return std::chrono::system_clock::now() - modified > kUnnumberedAge;
  });
}

Status remove_file(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, so calling this twice is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(errno_text("cannot remove", path, errno));
  return {};
}

}  // namespace fs
}  // namespace tavrine
