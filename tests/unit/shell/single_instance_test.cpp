#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "support/temp_dir.h"

namespace tavrine::shell {
namespace {

class Inbox {
 public:
  void put(InstanceMessage m) {
    std::lock_guard l(mu_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }
  // Waits with a bound for the n-th message; the bound only guards against a hang.
  std::optional<InstanceMessage> wait_for(std::size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return messages_.size() >= n; })) return std::nullopt;
    return messages_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<InstanceMessage> messages_;
};

TEST(SingleInstance, SecondClaimHandsItsLinksOrReopenToTheFirst) {
  log::ScopedCapture quiet;
  test::TempDir tmp;
  const auto dir = tmp.path() / "tavrine";
  auto first = claim_instance(dir, {}, "tavrine");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->primary);
  Inbox inbox;
  ASSERT_TRUE(first->primary->serve([&](InstanceMessage m) { inbox.put(std::move(m)); }).ok());

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = claim_instance(dir, InstanceMessage{{"tavrine://callback?nonce=abc&token=t"}}, "tavrine");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->primary);
  auto got = inbox.wait_for(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->urls, std::vector<std::string>{"tavrine://callback?nonce=abc&token=t"});

  auto third = claim_instance(dir, {}, "tavrine");
  ASSERT_TRUE(third.ok()) << third.error();
  got = inbox.wait_for(2);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->reopen());
}

TEST(SingleInstance, AStaleSocketFromAGoneProcessIsReplaced) {
  log::ScopedCapture quiet;
  test::TempDir tmp;
  const auto dir = tmp.path() / "tavrine";
  {
    auto gone = claim_instance(dir, {}, "tavrine");
    ASSERT_TRUE(gone.ok() && gone->primary);
  }  // lock released, socket file left behind
  auto now = claim_instance(dir, {}, "tavrine");
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_TRUE(now->primary);
}

// Clients that connect and say nothing (a hung launch, a stray program) are served beside
// the others: a launch behind them still hands over well within its patience.
TEST(SingleInstance, SilentClientsDoNotHoldUpASecondLaunch) {
  log::ScopedCapture quiet;
  test::TempDir tmp;
  const auto dir = tmp.path() / "tavrine";
  auto first = claim_instance(dir, {}, "tavrine");
  ASSERT_TRUE(first.ok() && first->primary);
  Inbox inbox;
  ASSERT_TRUE(first->primary->serve([&](InstanceMessage m) { inbox.put(std::move(m)); }).ok());

  std::vector<UniqueFd> silent;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(std::move(fd));
  }
  auto second = claim_instance(dir, InstanceMessage{{"tavrine://callback?nonce=n"}}, "tavrine",
                               std::chrono::seconds(3));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->primary);
  EXPECT_FALSE(second->unanswered) << *second->unanswered;
  auto got = inbox.wait_for(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->urls, std::vector<std::string>{"tavrine://callback?nonce=n"});
}

// A process that holds the lock but does not take the message (hung, or still stuck in its
// start) is still running: the launch reports that instead of becoming a second copy.
TEST(SingleInstance, ALiveHolderThatDoesNotAnswerIsNeverJoined) {
  log::ScopedCapture quiet;
  test::TempDir tmp;
  const auto dir = tmp.path() / "tavrine";
  auto first = claim_instance(dir, {}, "tavrine");
  ASSERT_TRUE(first.ok() && first->primary);  // holds the lock, never serves
  auto second = claim_instance(dir, {}, "tavrine", std::chrono::milliseconds(300));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->primary);
  EXPECT_TRUE(second->unanswered);
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "shared";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  auto claim = claim_instance(dir / "inner", {}, "tavrine");
  EXPECT_TRUE(claim.ok()) << "a private folder inside is fine";
  std::filesystem::create_directory_symlink(dir / "inner", tmp.path() / "link");
  auto via_link = claim_instance(tmp.path() / "link", {}, "tavrine");
  EXPECT_FALSE(via_link.ok()) << "a link could point anywhere";
}

}  // namespace
}  // namespace tavrine::shell
