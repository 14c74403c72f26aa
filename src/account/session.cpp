#include "account/session.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include <mutex>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace tavrine::session {
namespace {
constexpr auto kLogTarget = "tavrine_lib::session";

// A real token or address is a few kilobytes at most; anything this large is not ours.
constexpr std::size_t kMaxSessionFileBytes = 1024 * 1024;

// A token that others may read is a token that others may use: a file left readable (by an
// older version, a copy or a restore) is made private again.
void keep_private(int fd, const std::filesystem::path& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || (st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return;
  if (::fchmod(fd, 0600) == 0) {
    LOG_WARN("Session file {:?} was readable by others (mode {:o}); made it private", path.string(),
             st.st_mode & 07777);
  } else {
    LOG_WARN("Session file {:?} is readable by others (mode {:o}) and cannot be made private: {}", path.string(),
             st.st_mode & 07777, std::strerror(errno));
  }
}

std::optional<std::string> load(const std::filesystem::path& path) {
  auto opened = fs::open_regular(path, O_RDONLY);
  if (!opened.ok()) {
    // Something other than a file in its place is worth a line: it reads as signed out.
    if (opened.failure == fs::OpenedFile::Failure::NotRegular) LOG_WARN("Ignoring the session file: {}", opened.error);
    return std::nullopt;
  }
  keep_private(opened.fd.get(), path);
  auto text = fs::read_open_file(opened.fd.get(), path, kMaxSessionFileBytes);
  if (!text.ok() || text->empty() || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

Status save(const std::filesystem::path& path, std::string_view content) {
  // A failure here shows in the write that follows.
  (void)fs::ensure_private_dir(paths::product_dir(), fs::Links::FollowOwn);
  // Through a temporary file, so a crash never leaves a half-written token behind.
  return fs::atomic_write(path, content, 0600);
}

// Held while the token is replaced, and between reading it and removing it, so a new token
// can never be stored in between.
std::mutex& token_lock() {
  static std::mutex lock;
  return lock;
}

bool present(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path token_path() { return paths::product_dir() / ".session_token"; }
std::filesystem::path email_path() { return paths::product_dir() / ".session_email"; }

std::optional<std::string> load_token() { return load(token_path()); }
std::optional<std::string> load_email() { return load(email_path()); }

Status save_token(std::string_view token) {
  auto path = token_path();
  {
    std::lock_guard lock(token_lock());
    if (auto st = save(path, token); !st) return Err(fmt::format("Failed to save token: {}", st.error()));
  }
  LOG_INFO("Session token saved to {:?}", path.string());
  return {};
}

Status save_email(std::string_view email) {
  if (auto st = save(email_path(), email); !st) return Err(fmt::format("Failed to save email: {}", st.error()));
  return {};
}

void delete_token() {
  auto path = token_path();
  if (present(path)) {
    (void)fs::remove_file(path);
    LOG_INFO("Session token deleted from {:?}", path.string());
  }
  delete_email();
}

void delete_token_if_current(std::string_view rejected) {
  std::lock_guard lock(token_lock());
  if (load_token() == rejected) delete_token();
}

void delete_email() {
  auto path = email_path();
  if (present(path)) (void)fs::remove_file(path);
}

}  // namespace tavrine::session
