#include "shell/single_instance.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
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
