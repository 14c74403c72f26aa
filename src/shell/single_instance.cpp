/*
 * The first launch to lock a file in a private folder becomes the one that stays, and later
 * launches pass it their message over a Unix socket beside that file. claim_instance either takes
 * the lock, binds the socket and wraps both in an InstanceServer, or sends its message through
 * hand_over. After serve, one thread runs loop, which polls the listener, a wake pipe and the
 * connected clients, and passes decoded messages to on_message_. The destructor ends that thread
 * through the pipe before the descriptors go.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "shell/instance_client.h"

namespace tavrine::shell {
namespace {
constexpr auto kLogTarget = "tavrine_lib::shell::instance";
// A client has this long to send its message; others are served meanwhile.
constexpr auto kClientTime = std::chrono::seconds(2);
constexpr std::size_t kMaxClients = 16;

// Reads errno at the moment of the call, so it must come straight after the call that failed.
std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// On Linux sun_path has 108 bytes: a path of 107 bytes fits with its terminating zero, one of 108
// is refused instead of being cut short.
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
  if (!is_private_dir(dir)) return Err("runtime folder " + dir.string() + " is not private to this user");
  return {};
}

// Sends the message and waits for the listener's acknowledgement, all within `patience`.
Status hand_over(const std::filesystem::path& socket_path, const InstanceMessage& message,
                 std::chrono::milliseconds patience) {
  // All attempts share this one deadline, so a retry never starts the patience afresh.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto attempt = hand_over_once(socket_path, message, deadline);
    // Only "nobody listens yet" is worth another try; success and other failures go back at once.
    if (!attempt.not_listening) return attempt.outcome;
    // The holder of the lock may not listen yet; it does within moments of starting.
    if (std::chrono::steady_clock::now() >= deadline) return attempt.outcome;
    // With the default patience of 15,000 ms this makes at most about 300 pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

InstanceServer::InstanceServer(UniqueFd lock, UniqueFd listener, std::string scheme)
    : lock_(std::move(lock)), listener_(std::move(listener)), scheme_(std::move(scheme)) {}

// The pipe and the thread exist only after serve, so a server that never served skips both steps.
// The join must finish before the members go, because loop uses them, and it also waits for a
// running on_message_. lock_ is declared first and so destroyed last: the lock is given up after
// the listener.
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
  // The callback and the pipe must be in place before the thread starts, since loop reads them
  // without a lock.
  on_message_ = std::move(on_message);
  auto t = spawn_thread({"instance-socket", 0}, [this] { loop(); });
  if (!t) return Err(t.error());
  thread_ = std::move(*t);
  return {};
}

// Clients are served side by side, each with its own deadline: one that connects and sends
// nothing must not hold up the launches behind it.
void InstanceServer::loop() {
  struct Client {
    UniqueFd fd;
    std::string data;
    // Set once when the client is accepted; data that trickles in does not extend it.
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Client> clients;
  for (;;) {
    // Rebuilt each round: slot 0 is the listener, slot 1 the wake pipe, and client i sits at i +
    // 2. The list of clients must not shift until the results below have been read.
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
    // Without clients poll waits indefinitely; otherwise it wakes for the nearest deadline.
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& c : clients) {
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once, over and over, until
      // the deadline had really passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      const int ms = static_cast<int>(std::max<long long>(left, 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("instance socket poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;

    std::vector<InstanceMessage> arrived;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // Hang-ups and errors count too, not just POLLIN, so recv gets to see them and the client is
      // let go.
      if (!fds[i + 2].revents) continue;
      Client& c = clients[i];
      char buf[4096];
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n > 0) {
        c.data.append(buf, static_cast<std::size_t>(n));
        // The size is tested after appending, so a client holds at most one buffer (4096 bytes)
        // beyond the limit before it is dropped.
        if (c.data.size() <= kMaxInstanceMessage) continue;
        LOG_WARN("Ignored an instance message over {} bytes", kMaxInstanceMessage);
      } else if (n == 0) {  // the client's whole message is in
        auto message = decode_instance_message(c.data, scheme_);
        if (message) {
          // The reply goes out before on_message_ runs: it confirms a readable message, not that
          // it was acted on. MSG_NOSIGNAL keeps a client that has already left from raising
          // SIGPIPE here.
          [[maybe_unused]] auto sent = ::send(c.fd.get(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
          arrived.push_back(std::move(*message));
        } else {
          LOG_WARN("Ignored a bad instance message: {}", message.error());
        }
      }
      // The empty descriptor marks the entry for erase_if below; erasing it here would break the
      // match between clients and fds.
      c.fd = UniqueFd();  // done with it, one way or another
    }
    const auto after = std::chrono::steady_clock::now();
    std::erase_if(clients, [&](const Client& c) {
      if (!c.fd.valid()) return true;
      if (after < c.deadline) return false;
      LOG_WARN("Dropped an instance connection that sent no message in time");
      return true;
    });

    if (fds[0].revents & POLLIN) {
      // One connection is taken per round; others stay in the queue and make the next poll return
      // at once.
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer.valid()) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          LOG_WARN("Refused an instance connection from uid {}", cred.uid);
        } else {
          // New clients go to the back and erasing keeps the order, so the front is the oldest: a
          // 17th connection pushes out clients[0].
          if (clients.size() >= kMaxClients) clients.erase(clients.begin());  // the oldest waited longest
          clients.push_back({std::move(peer), {}, after + kClientTime});
        }
      }
    }
    // Handed on last, when this round's replies and accept are done. The callback runs on this
    // thread, so a slow one holds up all clients.
    for (auto& message : arrived) on_message_(std::move(message));
  }
}

// Gives one of three claims: primary set (this process is first), both members empty (message
// delivered), or unanswered set (the holder did not take it). An error means that the folder, lock
// or socket could not be set up.
Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, const InstanceMessage& message,
                                     std::string_view scheme, std::chrono::milliseconds patience) {
  if (auto ok = check_private_dir(dir); !ok) return Err(ok.error());
  const auto lock_path = dir / "instance.lock";
  const auto socket_path = dir / "instance.sock";
  // O_NOFOLLOW refuses a symbolic link in the lock's place. The file is not deleted afterwards:
  // with a new file under the same name, two processes could each hold a lock.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return Err(sys_error("open instance lock"));
  // The kernel drops this lock when its last descriptor closes, also after a crash, so a leftover
  // file does not block the next launch.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Err(sys_error("lock instance"));
    if (auto sent = hand_over(socket_path, message, patience); !sent) {
      InstanceClaim busy;
      busy.unanswered = sent.error();
      return busy;
    }
    LOG_INFO("Handed over to the running instance");
    return InstanceClaim{};
  }
  // The lock is ours, so a socket file left there belongs to a process that is gone.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) return Err(addr.error());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return Err(sys_error("socket"));
  // bind creates the socket file and fails if the name exists, hence the unlink above, which is
  // right only while the lock is held.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return Err(sys_error("bind instance socket"));
  // From here on launches can connect; they wait in the queue until serve starts the thread.
  if (::listen(listener.get(), 8) != 0) return Err(sys_error("listen on instance socket"));
  InstanceClaim claim;
  // The lock moves into the server and lasts as long as it does; the error returns above release
  // it.
  claim.primary = std::make_unique<InstanceServer>(std::move(lock), std::move(listener), std::string(scheme));
  return claim;
}

}  // namespace tavrine::shell
