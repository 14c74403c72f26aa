/*
 * Writes a recording to a private folder through a memory buffer and keeps the file only if it was
 * completed. create prepares the folder and opens a new file, write collects bytes and drains them
 * when the buffer fills, and finish flushes, closes and marks the file as kept. A RecordingFile
 * destroyed before finish succeeds deletes its file. Recordings left by processes that have ended
 * are removed separately, using the process id in their names.
 */
#include "audio/recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <cstring>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"

namespace tavrine::audio {
namespace {

// Name clashes happen only when two recordings of this process start within one
// millisecond; the next free millisecond keeps the name meaningful.
constexpr int kNameAttempts = 64;

}  // namespace

std::filesystem::path default_recording_folder() { return paths::runtime_dir(); }

// Creates the folder or accepts an existing one, then checks owner and mode through one open
// descriptor, so the checks and the change apply to the same directory. A folder with mode 0755 is
// set to 0700; a symbolic link or another user's folder is an error.
Status ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Err(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return Err(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  if (st.st_uid != ::geteuid()) return Err(fmt::format("{}: owned by another user", folder.string()));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
    return Err(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  return {};
}

std::string recording_file_name(std::uint64_t pid, std::uint64_t unix_ms) {
  return fmt::format("tavrine_rec_{}_{}.ogg", pid, unix_ms);
}

// Removes files whose whole name fits the pattern and whose writer is gone:
// "tavrine_rec_4242_1000.ogg" yields "4242" for that test.
std::vector<std::filesystem::path> remove_stale_recordings(const std::filesystem::path& folder) {
  static const std::regex kName(R"(^tavrine_rec_([0-9]+)_[0-9]+\.ogg$)");
  return fs::remove_own_files_if(folder, [](const std::string& name, const struct stat&) {
    std::smatch m;
    return std::regex_match(name, m, kName) && fs::writer_gone(m[1].str());
  });
}

RecordingFile::RecordingFile(std::filesystem::path path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)) {
  buffer_.reserve(kBufferSize);
}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), buffer_(std::move(other.buffer_)), kept_(other.kept_) {
  // Marks the source as kept, so its destructor does not unlink the file that now belongs here.
  other.kept_ = true;
}

RecordingFile& RecordingFile::operator=(RecordingFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    kept_ = other.kept_;
    other.kept_ = true;
  }
  return *this;
}

RecordingFile::~RecordingFile() { discard(); }

// O_EXCL makes open fail if the name exists, so no earlier recording is overwritten. If
// millisecond 1000 is taken, 1001 is tried, up to 1063; an error other than EEXIST ends the search
// at once.
Result<RecordingFile> RecordingFile::create(const std::filesystem::path& folder, const Clock& clock) {
  if (auto st = ensure_private_folder(folder); !st) return Err(st.error());
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t ms = unix_ms(clock.wall_now());
  int err = 0;
  for (int i = 0; i < kNameAttempts; ++i) {
    auto path = folder / recording_file_name(pid, ms + static_cast<std::uint64_t>(i));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return RecordingFile(std::move(path), std::move(fd));
    err = errno;
    if (err != EEXIST) break;
  }
  return Err(std::strerror(err));
}

// A write may take only part of the data or be interrupted by a signal, so it is repeated from
// `done` until everything is out.
Status RecordingFile::drain() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

Status RecordingFile::write(std::span<const unsigned char> bytes) {
  if (!fd_.valid()) return Err("file already closed");
  // Drains first if the new bytes would not fit. A chunk at least as large as the buffer is then
  // appended and written out at once by the check below.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto st = drain(); !st) return st;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() >= kBufferSize) return drain();
  return {};
}

Status RecordingFile::finish() {
  if (!fd_.valid()) return Err("file already closed");
  if (auto st = drain(); !st) return st;
  // The descriptor is released before close, so it is not closed a second time if close fails.
  // `kept_` is set only on success, so after any error discard still deletes the file.
  if (::close(fd_.release()) != 0) return Err(std::strerror(errno));
  kept_ = true;
  return {};
}

void RecordingFile::discard() {
  fd_.reset();
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  // Makes further calls harmless, including the one from the destructor.
  kept_ = true;
}

}  // namespace tavrine::audio
