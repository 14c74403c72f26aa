/*
 * Makes a one-day localhost certificate with openssl, runs nghttpd as a child process on a free
 * loopback port, and holds the constructor until that port accepts a connection. The key, the
 * certificate and the served folder all lie under `dir_`, so `serve` only has to write a file
 * there. A positive `pid_` stands for a child that the destructor still has to stop.
 */
#include "tls_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tavrine::test {
namespace {

// Starts the program with its output discarded; -1 when it cannot be started.
pid_t start(std::vector<std::string> argv) {
  // The pointers lead into the strings of `argv`, which lives until this function returns, and the
  // null marks the end of the list for the spawn call.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the program and gives its exit code, or -1 when it did not start or was ended by a
// signal.
int run(std::vector<std::string> argv) {
  const pid_t pid = start(std::move(argv));
  if (pid < 0) return -1;
  int status = 0;
  // A signal handled here can end the wait early with EINTR while the child still runs, so the
  // wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port nobody listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose; getsockname then reads the choice back, as bind does not write
  // it into `addr`. The result stays 0 if either call fails.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TlsService::TlsService() {
  const auto key = dir_ / "key.pem";
  std::filesystem::create_directory(dir_ / "htdocs");
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", key.string(), "-out", ca_file().string(), "-days", "1", "-subj", "/CN=localhost", "-addext",
           "subjectAltName=DNS:localhost,IP:127.0.0.1"}) != 0) {
    ADD_FAILURE() << "openssl could not make a certificate";
    return;
  }
  port_ = free_port();
  pid_ = start({"nghttpd", "--htdocs=" + (dir_ / "htdocs").string(), "--address=127.0.0.1", std::to_string(port_),
                key.string(), ca_file().string()});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(port_)) {
    int status = 0;
    // With WNOHANG the wait returns 0 while the child runs and its pid once it has exited, so a
    // server that dies early ends the loop before the ten seconds are over.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "nghttpd did not start on port " << port_;
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TlsService::~TlsService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Reaps the child before `dir_` is destroyed, as members go only after this body.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void TlsService::serve(std::string_view name, std::string_view body) { write_all(dir_ / "htdocs" / name, body); }

std::string TlsService::base_url() const { return fmt::format("https://localhost:{}", port_); }

}  // namespace tavrine::test
