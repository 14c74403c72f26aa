// The test plays the running copy: it holds the instance lock and serves the socket itself,
// so it can look at the launching process while that waits for the answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/handle.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace tavrine {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Reads to the end of the stream because files under /proc report a size of zero. A file that
// cannot be opened gives an empty string.
std::string slurp(const fsys::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The link follows execve, so the name changes while the process id stays the same. The error_code
// overload makes a vanished process give an empty name instead of throwing, which lets tests poll
// this.
std::string exe_name(pid_t pid) {
  std::error_code ec;
  return fsys::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0700), 0);
    ::mkdir(dir_.c_str(), 0700);
    lock_ = UniqueFd(::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock_.valid());
    // flock belongs to the open file description, so lock_ has to stay open for the whole test.
    // O_CLOEXEC keeps the launched program from inheriting it.
    ASSERT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
  }
  void TearDown() override {
    // exit_code() zeroes pid_ once the process is reaped. Calling kill with 0 or -1 would signal a
    // whole group or more, so only a positive id gets through.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void listen_on_socket() {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir_ / "instance.sock").string();
    // The extra byte is the terminating null. The path and that null must fit in sun_path, which
    // holds 108 bytes on Linux.
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog, so a launch can connect and send before
    // the test calls accept.
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
  }

  // Arguments and environment are built before the fork, so the child only has to call execve. If
  // that fails, _exit(126) skips the test runner's exit handlers and exit_code() sees 126.
  void launch(std::vector<std::string> args) {
    const std::string runtime = "XDG_RUNTIME_DIR=" + tmp_.path().string();
    std::vector<char*> env;
    // An inherited value is dropped, not just followed by a second one, because getenv commonly
    // finds the first match.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(runtime.c_str()));
    env.push_back(nullptr);
    args.insert(args.begin(), TAVRINE_BINARY);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so the program path must be inserted before
    // they are taken.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(126);
    }
  }

  // The next launch that connects, with its process id; invalid after 10 s without one.
  std::pair<UniqueFd, pid_t> accept_launch() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return {UniqueFd(), 0};
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The kernel records these credentials when the peer connects, so the id does not depend on
    // anything the peer sends.
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len);
    return {std::move(peer), cred.pid};
  }

  // Reads until end of stream, so the sender must shut down its writing side while still waiting
  // to read the answer. Text that is not JSON becomes a discarded value, which fails the
  // comparison instead of throwing.
  static nlohmann::json read_message(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return nlohmann::json::parse(text, nullptr, false);
  }

  // Returns -1 both for a process still running after 10 s and for one ended by a signal. After a
  // timeout pid_ is kept, so TearDown still kills and reaps the process.
  int exit_code() {
    int status = 0;
    const bool ended = test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
    if (!ended) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared first.
  fsys::path dir_ = tmp_.path() / "tavrine";
  UniqueFd lock_, listener_;
  pid_t pid_ = 0;
};

TEST_F(Front, HandsItsLinksOrAReopenOverWithoutLoadingTheToolkit) {
  listen_on_socket();
  struct Case {
    std::vector<std::string> args;
    nlohmann::json message;
  };
  const std::vector<Case> cases{
      {{"tavrine://callback?code=c1&state=s1"},
       {{"kind", "open-url"}, {"urls", {"tavrine://callback?code=c1&state=s1"}}}},
      {{}, {{"kind", "reopen"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    launch(c.args);
    auto [peer, pid] = accept_launch();
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(pid, pid_);
    EXPECT_EQ(read_message(peer.get()), c.message);
    // Still waiting for our answer: what it has loaded is all it needed.
    EXPECT_EQ(exe_name(pid), "tavrine");
    const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
    // An empty read would let every absence check below pass. Finding libc shows that the map was
    // really read.
    EXPECT_NE(maps.find("libc.so"), std::string::npos);
    for (const char* lib : {"libgtk", "libgdk", "libwebkit2gtk", "libjavascriptcore", "libglib"})
      EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
    // MSG_NOSIGNAL turns a vanished peer into a failed assertion instead of a SIGPIPE that ends
    // the test run.
    ASSERT_EQ(::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(exit_code(), 0);
  }
}

TEST_F(Front, BecomesTheFullProgramInTheSameProcessWhenNothingListens) {
  launch({"tavrine://callback?code=c2&state=s2"});
  // The full program waits for the copy that holds the lock to listen.
  ASSERT_TRUE(test::wait_until([&] { return exe_name(pid_) == "tavrine-app"; }, 10s)) << exe_name(pid_);
  // The socket appears only after the switch to tavrine-app, so the first stage cannot have
  // delivered the link.
  listen_on_socket();
  auto [peer, pid] = accept_launch();
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(pid, pid_);
  EXPECT_EQ(read_message(peer.get()),
            (nlohmann::json{{"kind", "open-url"}, {"urls", {"tavrine://callback?code=c2&state=s2"}}}));
  ASSERT_EQ(::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(Front, LeavesAnUnansweredHandOverToTheFullProgram) {
  listen_on_socket();
  launch({});
  // This connection stays open until the test ends, so the launch meets silence and not a closed
  // socket.
  auto [ignored, front] = accept_launch();
  ASSERT_TRUE(ignored.valid());
  EXPECT_EQ(front, pid_);
  // No answer: the same process tries again as the full program, which waits longer.
  auto [peer, pid] = accept_launch();
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(pid, pid_);
  EXPECT_EQ(exe_name(pid), "tavrine-app");
  EXPECT_EQ(read_message(peer.get()), (nlohmann::json{{"kind", "reopen"}}));
  ASSERT_EQ(::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(Front, LeavesOptionsToTheFullProgram) {
  listen_on_socket();
  launch({"--test-inject", "x"});
  ASSERT_TRUE(test::wait_until([&] { return exe_name(pid_) == "tavrine-app"; }, 10s)) << exe_name(pid_);
  // A connection made before the switch would already be queued, so a poll with no waiting time
  // finds it.
  pollfd p{listener_.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // it never offered a hand-over
}

}  // namespace
}  // namespace tavrine
