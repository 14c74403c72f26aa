/*
 * Feeds deep links to handle_deep_link and follows a sign-in through its effects: the nonce is
 * compared with the pending one, the token and e-mail are stored, the login page event is emitted,
 * the login window closes and a thread continues to the wizard or the normal flow. Posted tasks
 * are only counted here, and spawned threads run when a test calls run_all, so each stage can be
 * checked apart. The pending nonce is shared by the whole process, so the fixture sets it before
 * each test and clears it afterwards.
 */
#include "app/sign_in.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "account/auth.h"
#include "account/session.h"
#include "base/log.h"
#include "shell/fake/fake_app_handle.h"
#include "support/manual_spawner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "manual_tasks.h"

namespace tavrine::app {
namespace {

using log::Level;
using Json = nlohmann::ordered_json;

class DeepLinkFlow : public testing::Test {
 protected:
  DeepLinkFlow() {
    // Comes before any session or config call, so that the files land in the temporary directory.
    env_vars_.set("XDG_CONFIG_HOME", home_.path().string());
    auth::PENDING_LOGIN_NONCE.set("n1");
    env_.app = &app_;
    env_.shared = &shared_;
    env_.tasks = &tasks_;
    env_.spawner = &spawner_;
    // Returns a copy at each call, so a test can change config_ between two calls and the next one
    // sees the new value.
    env_.load_config = [this] { return config_; };
    // This hook and the wizard hook below note that they were called and return a result the test
    // has chosen, so both branches can be made to fail.
    env_.start_normal_flow = [this](const config::Config&) -> Status {
      calls_.push_back("normal flow");
      return flow_result_;
    };
    env_.open_onboarding = [this](shell::AppHandle&, const config::Config&) -> Status {
      calls_.push_back("wizard");
      return wizard_result_;
    };
    // The login window is open by default because closing it is what leads to the continuation.
    shell::WindowSpec login;
    login.label = "login";
    (void)app_.create_window(login);
  }
  ~DeepLinkFlow() override { auth::PENDING_LOGIN_NONCE.set(std::nullopt); }

  // Packs the links into one JSON array, so several links arrive in a single event and are handled
  // in order.
  void open(std::vector<std::string> links) { handle_deep_link(env_, Json(links)); }

  std::vector<Json> login_successes() const {
    std::vector<Json> payloads;
    for (const auto& e : app_.emitted())
      if (e.event == "auth-login-success") payloads.push_back(e.payload);
    return payloads;
  }

  test::TempDir home_;
  test::ScopedEnv env_vars_;
  shell::FakeAppHandle app_;
  SharedState shared_;
  ManualTasks tasks_;
  test::ManualSpawner spawner_;
  config::Config config_;
  AccountEnv env_;
  std::vector<std::string> calls_;
  Status flow_result_;
  Status wizard_result_;
  log::ScopedCapture capture_;
};

TEST_F(DeepLinkFlow, AnAcceptedCallbackStoresTheSessionClosesTheLoginWindowAndContinues) {
  open({"tavrine://callback?nonce=n1&token=tok%2B1&email=a%40b.example&plan=pro"});
  EXPECT_EQ(session::load_token(), "tok+1");
  // Only the owner may read or write the token file.
  EXPECT_EQ(test::file_mode(session::token_path()) & 0777, 0600u);
  EXPECT_EQ(session::load_email(), "a@b.example");
  EXPECT_FALSE(app_.has_window("login"));
  EXPECT_TRUE(capture_.contains(Level::Info, "Login window detected, closing and proceeding"));
  EXPECT_TRUE(tasks_.tasks.empty());  // the e-mail came with the link
  ASSERT_EQ(login_successes().size(), 1u);
  EXPECT_EQ(login_successes()[0].dump(), R"({"email":"a@b.example","plan":"pro"})");

  // The continuation runs on its own unnamed thread; onboarding not done: the wizard.
  EXPECT_EQ(spawner_.names(), std::vector<std::string>{""});
  // Until this call the continuation is only queued, so calls_ fills here and not while the link
  // is handled.
  spawner_.run_all();
  EXPECT_EQ(calls_, std::vector<std::string>{"wizard"});
  // The token value must not appear in any log record, even after the whole sign-in has run.
  EXPECT_FALSE(capture_.contains("tok+1"));
}

// Calls the continuation directly, without a link or a thread. A failing hook must leave an Error
// record made of a prefix for the chosen branch followed by the hook's own error.
TEST_F(DeepLinkFlow, AfterLoginTheNormalFlowStartsWhenOnboardingIsDoneAndFailuresAreLogged) {
  struct Case {
    bool onboarded;
    Status result;
    std::string call;
    std::string error;
  };
  const Case cases[] = {
      {true, {}, "normal flow", ""},
      {true, Err("no tray"), "normal flow", "Failed to start normal flow after login: no tray"},
      {false, {}, "wizard", ""},
      {false, Err("no window"), "wizard", "Failed to open setup wizard after login: no window"},
  };
  for (const auto& c : cases) {
    config_.behavior.onboarding_completed = c.onboarded;
    // Both hooks get the same result, so calls_ alone tells which branch was taken.
    flow_result_ = wizard_result_ = c.result;
    calls_.clear();
    capture_.clear();
    continue_after_login(env_);
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
    if (!c.error.empty()) {
      EXPECT_TRUE(capture_.contains(Level::Error, c.error)) << c.error;
    }
  }
}

// The scheme matches in upper case and a slash after the host is accepted. The missing e-mail
// leaves one task posted and an empty string in the event, and the missing plan becomes "free".
TEST_F(DeepLinkFlow, ACallbackWithoutEMailOrPlanFetchesTheEMailLaterAndSaysFree) {
  open({"TAVRINE://callback/?nonce=n1&token="});
  // The file exists, yet loading it gives no token, so an empty token reads as signed out.
  EXPECT_EQ(session::load_token(), std::nullopt);  // an empty token is stored as it comes
  EXPECT_TRUE(std::filesystem::exists(session::token_path()));
  EXPECT_FALSE(session::load_email());
  EXPECT_EQ(tasks_.tasks.size(), 1u);
  ASSERT_EQ(login_successes().size(), 1u);
  EXPECT_EQ(login_successes()[0].dump(), R"({"email":"","plan":"free"})");
  EXPECT_TRUE(capture_.contains(Level::Info, "Received session token via deep link:  (plan: free)"));
}

// The thread is spawned only when a login window is found. Without one the token is still saved
// and the success event still goes out.
TEST_F(DeepLinkFlow, WithoutALoginWindowTheSessionIsStoredButNothingStarts) {
  (void)app_.close_window("login");
  open({"tavrine://callback?nonce=n1&token=t&email=a%40b.example"});
  EXPECT_EQ(session::load_token(), "t");
  EXPECT_EQ(spawner_.count(), 0u);
  EXPECT_EQ(login_successes().size(), 1u);
}

// Accepting the first link uses up the nonce. The second carries the same n1 but finds nothing
// pending, hence NoPendingLogin and not Mismatch.
TEST_F(DeepLinkFlow, TheSecondCallbackWithTheSameNonceIsDiscarded) {
  open({"tavrine://callback?nonce=n1&token=first&email=a%40b.example",
        "tavrine://callback?nonce=n1&token=second&email=c%40d.example"});
  EXPECT_EQ(session::load_token(), "first");
  EXPECT_EQ(session::load_email(), "a@b.example");
  EXPECT_EQ(login_successes().size(), 1u);
  EXPECT_TRUE(capture_.contains(Level::Warn, "Discarded tavrine://callback deep link (NoPendingLogin) — no token saved"));
}

TEST_F(DeepLinkFlow, AForgedNonceStoresNothingAndKeepsTheSignInOpen) {
  open({"tavrine://callback?nonce=forged&token=t&email=a%40b.example"});
  EXPECT_FALSE(std::filesystem::exists(session::token_path()));
  EXPECT_FALSE(session::load_email());
  EXPECT_TRUE(app_.has_window("login"));
  EXPECT_TRUE(login_successes().empty());
  EXPECT_TRUE(capture_.contains(Level::Warn, "Discarded tavrine://callback deep link (Mismatch) — no token saved"));
  // A mismatch does not use up the pending nonce, so the genuine link is still accepted
  // afterwards.
  open({"tavrine://callback?nonce=n1&token=t"});
  EXPECT_EQ(session::load_token(), "t");
}

// The token goes first: when it cannot be stored, nothing else is, and the login window stays.
TEST_F(DeepLinkFlow, ATokenThatCannotBeStoredStopsTheSignIn) {
  // A directory in the place of the token file makes the write fail.
  std::filesystem::create_directories(session::token_path());
  open({"tavrine://callback?nonce=n1&token=t&email=a%40b.example"});
  EXPECT_TRUE(capture_.contains(Level::Error, "Failed to save token: "));
  EXPECT_FALSE(session::load_email());
  EXPECT_TRUE(app_.has_window("login"));
  EXPECT_EQ(spawner_.count(), 0u);
  EXPECT_TRUE(tasks_.tasks.empty());
  EXPECT_TRUE(login_successes().empty());
}

TEST_F(DeepLinkFlow, LinksThatAreNotOursAreDroppedSilently) {
  // The third payload holds a valid link beside a number, and the whole array is dropped for it.
  // The last one lists near misses: a capital in the host, another scheme, missing slashes, and
  // strings with no host or scheme.
  const std::vector<Json> payloads = {
      Json::object(),
      Json(42),
      Json::array({"tavrine://callback?nonce=n1&token=t", 1}),
      Json("not json"),
      Json::array({"tavrine://Callback?nonce=n1&token=t", "other://callback?nonce=n1&token=t",
                   "tavrine:callback?nonce=n1&token=t", "tavrine://", "::", ""}),
  };
  for (const auto& payload : payloads) handle_deep_link(env_, payload);
  EXPECT_TRUE(capture_.records().empty());
  EXPECT_TRUE(app_.emitted().empty());
  // Still pending, so none of these links got as far as using the nonce.
  EXPECT_EQ(auth::PENDING_LOGIN_NONCE.get(), "n1");

  // The array may also come as its JSON text.
  handle_deep_link(env_, Json(R"(["tavrine://callback?nonce=n1&token=t"])"));
  EXPECT_EQ(session::load_token(), "t");
}

// The query and the fragment are left out of the match, so billing-success?x=1 counts as
// billing-success. Success and updated post one task each, cancel posts none, and the nonce stays
// untouched.
TEST_F(DeepLinkFlow, BillingLinksReCheckTheSessionOrOnlyLog) {
  open({"tavrine://billing-success?x=1", "tavrine://billing-updated#f", "tavrine://billing-cancel"});
  EXPECT_EQ(tasks_.tasks.size(), 2u);
  EXPECT_TRUE(capture_.contains(Level::Info, "Billing deep link received: billing-success"));
  EXPECT_TRUE(capture_.contains(Level::Info, "Billing deep link received: billing-updated"));
  EXPECT_TRUE(capture_.contains(Level::Info, "Billing checkout cancelled by user"));
  EXPECT_TRUE(app_.emitted().empty());
  EXPECT_EQ(auth::PENDING_LOGIN_NONCE.get(), "n1");
}

}  // namespace
}  // namespace tavrine::app
