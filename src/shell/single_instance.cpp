#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/log.h"

namespace tavrine::shell {
namespace {
constexpr auto kLogTarget = "tavrine_lib::shell::instance";
constexpr auto kHandOverTime = std::chrono::seconds(5);
constexpr int kReadTimeoutMs = 2000;

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return Err("instance socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

Status check_private_dir(const std::filesystem::path& dir) {
  if (auto made = fs::ensure_private_dir(dir); !made) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Err(sys_error("stat runtime folder"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Err("runtime folder " + dir.string() + " is not private to this user");
  return {};
}

// Sends the message and waits for the listener's acknowledgement.
Status hand_over(const std::filesystem::path& socket_path, const InstanceMessage& message) {
  auto addr = socket_address(socket_path);
  if (!addr) return Err(addr.error());
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTime;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Err(sys_error("socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      timeval tv{kReadTimeoutMs / 1000 * 2, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      const std::string text = encode_instance_message(message);
      std::size_t sent = 0;
      while (sent < text.size()) {
        ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Err(sys_error("send to running instance"));
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd.get(), SHUT_WR);
      char ack[8] = {};
      ssize_t n = ::recv(fd.get(), ack, sizeof(ack), 0);
      if (n >= 2 && std::memcmp(ack, "ok", 2) == 0) return {};
      return Err("the running instance did not confirm the hand-over");
    }
    // The holder of the lock may not listen yet; it does within moments of starting.
    if (std::chrono::steady_clock::now() >= deadline) return Err(sys_error("connect to running instance"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string read_message(int fd) {
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxInstanceMessage) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

InstanceServer::InstanceServer(UniqueFd lock, UniqueFd listener, std::string scheme)
    : lock_(std::move(lock)), listener_(std::move(listener)), scheme_(std::move(scheme)) {}

InstanceServer::~InstanceServer() {
  if (wake_write_.valid()) {
    char c = 'q';
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
  }
  if (thread_.joinable()) thread_.join();
}

Status InstanceServer::serve(std::function<void(InstanceMessage)> on_message) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Err(sys_error("pipe"));
  wake_read_ = UniqueFd(pipe_fds[0]);
  wake_write_ = UniqueFd(pipe_fds[1]);
  on_message_ = std::move(on_message);
  auto t = spawn_thread({"instance-socket", 0}, [this] { loop(); });
  if (!t) return Err(t.error());
  thread_ = std::move(*t);
  return {};
}

void InstanceServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("instance socket poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      LOG_WARN("Refused an instance connection from uid {}", cred.uid);
      continue;
    }
    auto message = decode_instance_message(read_message(peer.get()), scheme_);
    if (!message) {
      LOG_WARN("Ignored a bad instance message: {}", message.error());
      continue;
    }
    [[maybe_unused]] auto n = ::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL);
    on_message_(std::move(*message));
  }
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, const InstanceMessage& message,
                                     std::string_view scheme) {
  if (auto ok = check_private_dir(dir); !ok) return Err(ok.error());
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return Err(sys_error("open instance lock"));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Err(sys_error("lock instance"));
    if (auto sent = hand_over(socket_path, message); !sent) return Err(sent.error());
    LOG_INFO("Handed over to the running instance");
    return InstanceClaim{};
  }
  // The lock is ours, so a socket file left there belongs to a process that is gone.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) return Err(addr.error());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return Err(sys_error("socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return Err(sys_error("bind instance socket"));
  if (::listen(listener.get(), 8) != 0) return Err(sys_error("listen on instance socket"));
  return InstanceClaim{std::make_unique<InstanceServer>(std::move(lock), std::move(listener), std::string(scheme))};
}

}  // namespace tavrine::shell
