// cmd_sync_dictionary_pull as the program wires it: the real pull against the service
// stand-in on 127.0.0.1, on the command workers, with events sent through the application handle.
#include <gtest/gtest.h>

#include <future>

#include "account/dictionary.h"
#include "account/session.h"
#include "app/dictionary_commands.h"
#include "fake_service.h"
#include "shell/fake/fake_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {

using Value = nlohmann::ordered_json;

class DictionaryPullService : public ::testing::Test {
 protected:
  DictionaryPullService() {
    env_.set("XDG_CONFIG_HOME", home_.path().string());
    std::filesystem::create_directories(home_ / "tavrine");
    test::write_all(home_ / "tavrine" / "config.toml",
                    "[api]\nserver_url = \"" + svc_.base_url() + "\"\n\n[behavior]\nlanguage = \"en\"\n");
    provide_dictionary_commands(dispatcher_, app_, pool_);
  }

  // Turns the asynchronous command into a plain call: the callback fills the promise, and the test
  // thread waits up to 30 seconds for it.
  Result<Value> pull() {
    std::promise<Result<Value>> answer;
    auto future = answer.get_future();
    dispatcher_.dispatch("cmd_sync_dictionary_pull", nlohmann::json::object(),
                         [&answer](Result<Value> r) { answer.set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Err("no answer");
    return future.get();
  }
  std::size_t expired() const {
    std::size_t n = 0;
    // The comparison adds 0 or 1, and an event that carries a payload does not count.
    for (const auto& e : app_.emitted()) n += e.event == "session-expired" && e.payload.is_null();
    return n;
  }

  // Destruction runs from the bottom up, so the pool goes before the handle and the service
  // declared above it.
  test::TempDir home_;
  test::ScopedEnv env_;
  fake::FakeService svc_;
  shell::FakeAppHandle app_;
  ThreadPool pool_{4};
  CommandDispatcher dispatcher_{CommandServices{}};
};

TEST_F(DictionaryPullService, ARejectedTokenSendsSessionExpiredOnce) {
  ASSERT_TRUE(session::save_token("stale-token").ok());
  fake::Reply rejected;
  // A rejected token is not an error of the command: the answer is a null value, the stored token
  // is removed, and the event tells the rest of the program.
  rejected.status = 401;
  svc_.script("GET", "/dictionary", rejected);
  auto answer = pull();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Value(nullptr));
  EXPECT_EQ(expired(), 1u);
  EXPECT_FALSE(session::load_token());

  // Signed out now: the next pull sends nothing and says nothing.
  ASSERT_TRUE(pull().ok());
  EXPECT_EQ(expired(), 1u);
  // Two pulls but one request: without a token the second never reached the service.
  EXPECT_EQ(svc_.requests().size(), 1u);
}

TEST_F(DictionaryPullService, TheServiceListReplacesTheLocalOne) {
  ASSERT_TRUE(session::save_token("test-token").ok());
  fake::Reply list;
  // The single entry must come back field by field as the whole local list, with its source kept
  // as "synced".
  list.body = R"({"entries":[{"term":"Tavrine","enabled":true,"source":"synced"}],"updated_at":"t"})";
  svc_.script("GET", "/dictionary", list);
  ASSERT_TRUE(pull().ok());
  EXPECT_EQ(dictionary::load_dictionary().entries, (std::vector<DictionaryEntry>{{"Tavrine", true, "synced"}}));
  EXPECT_EQ(expired(), 0u);
}

}  // namespace
}  // namespace tavrine::app
