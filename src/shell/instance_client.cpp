/*
 * Passes one message to a listening process over a Unix stream socket in a single blocking
 * exchange: connect, send the encoded text, end the sending side, read a short reply. The attempt
 * starts out as a success and each failing step replaces its outcome, so reaching the end with
 * "ok" read leaves it untouched. The directory check stands apart and is not called from the
 * exchange.
 */
#include "shell/instance_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/handle.h"

namespace tavrine::shell {
namespace {

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

HandOverAttempt hand_over_once(const std::filesystem::path& socket_path, const InstanceMessage& message,
                               std::chrono::steady_clock::time_point deadline) {
  HandOverAttempt attempt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket_path.string();
  // The path must leave room for its terminating NUL, which the copy below includes; a path
  // exactly as long as sun_path is already refused.
  if (p.size() >= sizeof(addr.sun_path)) {
    attempt.outcome = Err("instance socket path too long: " + p);
    return attempt;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    attempt.outcome = Err(sys_error("socket"));
    return attempt;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    attempt.outcome = Err(sys_error("connect"));
    attempt.not_listening = true;
    return attempt;
  }
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // At least 1 ms, even past the deadline: a zero socket timeout would mean waiting forever. With
  // 2.5 s left, tv becomes 2 s and 500000 us.
  const long long us = std::max<long long>(left.count(), 1000);
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const std::string text = encode_instance_message(message);
  std::size_t sent = 0;
  // A stream socket may take only part of the text, so sending resumes at the first unsent byte.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // process.
  while (sent < text.size()) {
    ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      attempt.outcome = Err(sys_error("send to running instance"));
      return attempt;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  char ack[8] = {};
  ssize_t n = ::recv(fd.get(), ack, sizeof(ack), 0);
  if (n < 2 || std::memcmp(ack, "ok", 2) != 0) attempt.outcome = Err("it did not confirm the hand-over");
  return attempt;
}

// lstat does not follow a symbolic link, so a link to a private directory fails too. Mode 0700
// passes; 0750 leaves 050 under the mask and fails.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace tavrine::shell
