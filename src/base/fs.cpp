#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "base/handle.h"

namespace tavrine {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace fs {
namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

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
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

void sync_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// A fully written, flushed temporary file beside `path`; removed again unless released.
class TempFile {
 public:
  TempFile(const std::filesystem::path& path, std::string_view temp_name) : target_(path) {
    if (!temp_name.empty()) {
      const std::string name = (folder_of(path) / temp_name).string();
      fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_.valid()) name_ = name;
      else error_ = errno;
      return;
    }
    // Formatted rather than "." + name: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    std::string pattern = (folder_of(path) / fmt::format(".{}.tmp.XXXXXX", path.filename().string())).string();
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

  Status fill(std::string_view data, mode_t mode) {
    if (!fd_.valid()) return Err(errno_text("cannot create a temporary file for", target_, error_));
    if (::fchmod(fd_.get(), mode) != 0) return Err(errno_text("cannot set the mode of", name_, errno));
    if (auto st = write_all(fd_.get(), data); !st) return Err(fmt::format("cannot write {}: {}", name_, st.error()));
    if (::fsync(fd_.get()) != 0) return Err(errno_text("cannot flush", name_, errno));
    fd_.reset();
    return {};
  }
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  UniqueFd fd_;
  std::filesystem::path target_;
  std::string name_;
  int error_ = 0;
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(errno_text("cannot open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Err(errno_text("cannot stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Err(fmt::format("{} is not a regular file", path.string()));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return Err(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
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

Status atomic_write(const std::filesystem::path& path, std::string_view data, mode_t mode,
                    std::string_view temp_name) {
  TempFile tmp(path, temp_name);
  if (auto st = tmp.fill(data, mode); !st) return st;
  if (::rename(tmp.name().c_str(), path.c_str()) != 0) return Err(errno_text("cannot replace", path, errno));
  tmp.release();
  sync_folder(folder_of(path));
  return {};
}

Result<bool> create_if_absent(const std::filesystem::path& path, std::string_view data, mode_t mode,
                              std::string_view temp_name) {
  TempFile tmp(path, temp_name);
  if (auto st = tmp.fill(data, mode); !st) return Err(st.error());
  // link() never replaces: whoever links first wins, and readers see only a complete file.
  if (::link(tmp.name().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return Err(errno_text("cannot create", path, errno));
  }
  sync_folder(folder_of(path));
  return true;
}

Status ensure_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", path.string(), ec.message()));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Err(errno_text("cannot stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Err(fmt::format("{} is not a folder", path.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return Err(errno_text("cannot make private", path, errno));
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(errno_text("cannot remove", path, errno));
  return {};
}

}  // namespace fs
}  // namespace tavrine
