// The account commands as the dashboard calls them, answered by the stand-in on 127.0.0.1.
#include "app/account_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/dictionary.h"
#include "account/dictionary_sync.h"
#include "account/transcript_log.h"
#include "integration/account/service_fixture.h"
#include "shell/fake/fake_app_handle.h"

namespace tavrine::app {
namespace {

using Value = nlohmann::ordered_json;
using test::reply;

// Registers the account commands on a dispatcher whose environment points at the fixture's own
// fakes and settings. Tests then change `config_`, the session or the scripted replies and run a
// command by name through `call`.
class AccountCommands : public test::ServiceTest {
 protected:
  AccountCommands() {
    env_.app = &app_;
    env_.shared = &shared_;
    // Returns a copy of the current `config_` at each load, so a test can change the settings
    // between two calls. The counter shows whether a command read them at all.
    env_.load_config = [this] {
      ++config_loads_;
      return config_;
    };
    env_.client = [this]() -> const http::HttpClient& { return client(); };
    // `env_` is a member of the fixture, so the shared pointer gets a deleter that does nothing;
    // the default one would delete memory that was never allocated on its own.
    provide_account_commands(commands_, std::shared_ptr<const AccountEnv>(&env_, [](const AccountEnv*) {}));
  }

  // Async commands run inline: the dispatcher has no task runner here.
  Result<Value> call(std::string_view name) {
    // The callback writes to this local, so it has to run before `dispatch` returns. If it has
    // not, the caller gets an error instead of an empty optional being read.
    std::optional<Result<Value>> answer;
    EXPECT_TRUE(commands_.dispatch(name, nlohmann::json::object(), [&](Result<Value> r) { answer = std::move(r); }));
    if (!answer) return Err("no answer");
    return std::move(*answer);
  }

  // A success gets the "(ok) " prefix, so a test expecting an error text fails and prints the
  // answer that came instead.
  static std::string error_of(const Result<Value>& r) { return r.ok() ? "(ok) " + r->dump() : r.error(); }

  int session_expired_events() const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : app_.emitted()) n += e.event == "session-expired";
    return n;
  }

  shell::FakeAppHandle app_;
  SharedState shared_;
  AccountEnv env_;
  CommandDispatcher commands_{CommandServices{}};
  int config_loads_ = 0;
};

TEST_F(AccountCommands, UsagePassesTheServicesAnswerOnInItsOwnKeyOrder) {
  sign_in();
  // The two extra slashes must not reach the request: the path checked below is exactly "/usage".
  config_.api.server_url = svc_->base_url() + "//";
  // The keys are deliberately not in alphabetical order. A sorting JSON type would put "a" first,
  // and the comparison of the dumped text with this body would fail.
  const std::string body = R"({"total_requests":3,"total_audio_duration_ms":1200,"by_day":[{"d":"x","n":1}],"a":null})";
  svc_->script("GET", "/usage", reply(200, body));
  auto usage = call("cmd_get_usage");
  ASSERT_TRUE(usage.ok()) << usage.error();
  EXPECT_EQ(usage->dump(), body);
  auto req = svc_->last_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/usage");
  EXPECT_EQ(req->header("authorization"), "Bearer test-token");
  EXPECT_EQ(req->body, "");
}

TEST_F(AccountCommands, UsageFailuresAnswerTheirTextsAndOnlyA401SignsOut) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // A text starting with "err:" has to match the whole error. The others are compared only up to
    // their length, since the parser's own wording follows.
    std::string error_prefix;
    bool signed_out;
  };
  const Case cases[] = {
      {"401", 401, R"({"error":"unauthorized"})", "err:error.session_expired", true},
      {"503", 503, "busy", "err:error.server_error|503", false},
      {"500 with JSON", 500, R"({"message":"x"})", "err:error.server_error|500", false},
      {"2xx not JSON", 200, "<html>", "error decoding response body: ", false},
      {"2xx empty", 204, "", "error decoding response body: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, because the 401 case removes the token and the e-mail that the later
    // cases expect to find.
    sign_in();
    // Emitted events pile up over the rounds, so only the difference counts: the 401 case goes
    // from 0 to 1, and the 503 case after it from 1 to 1.
    const int before = session_expired_events();
    svc_->script("GET", "/usage", reply(c.status, c.body));
    auto usage = call("cmd_get_usage");
    ASSERT_FALSE(usage.ok());
    EXPECT_EQ(usage.error().substr(0, c.error_prefix.size()), c.error_prefix) << usage.error();
    if (c.error_prefix.starts_with("err:")) {
      EXPECT_EQ(usage.error(), c.error_prefix);
    }
    EXPECT_EQ(session::load_token().has_value(), !c.signed_out);
    EXPECT_EQ(session::load_email().has_value(), !c.signed_out);
    EXPECT_EQ(session_expired_events() - before, c.signed_out ? 1 : 0);
  }
}

TEST_F(AccountCommands, UsageWithoutTokenServerOrServiceSaysWhy) {
  auto usage = call("cmd_get_usage");
  EXPECT_EQ(error_of(usage), "Not logged in");
  EXPECT_EQ(config_loads_, 0);  // before the settings are read

  sign_in();
  // With a token present the check for the server URL is the next one reached, so each step here
  // clears the obstacle before it and meets a new one.
  config_.api.server_url.clear();
  EXPECT_EQ(error_of(call("cmd_get_usage")), "No server URL configured");

  config_.api.server_url = "http://example.com";
  auto refused = call("cmd_get_usage");
  ASSERT_FALSE(refused.ok());
  // An error without the "err:" prefix is plain text rather than a message key.
  EXPECT_FALSE(refused.error().starts_with("err:")) << refused.error();

  make_unreachable();
  auto unreachable = call("cmd_get_usage");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_FALSE(unreachable.error().empty());
  EXPECT_FALSE(unreachable.error().starts_with("err:")) << unreachable.error();
  // Failing to reach the service says nothing about the session, so the token stays.
  EXPECT_EQ(session::load_token(), "test-token");
}

TEST_F(AccountCommands, DeletionAnswersEveryRefusalAndTouchesNothingLocal) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  // The status alone does not confirm a deletion: a 200 without a confirming body is incomplete,
  // and a 409 with "ok" false gives that same error rather than a server error. A message is
  // trimmed before use, so the padded one loses its spaces and newline, while the blank one
  // becomes empty and falls back to "server_error|500". The 401 is a refusal even though its body
  // says "ok" is true.
  const Case cases[] = {
      {"200 empty", 200, "", "err:error.delete_incomplete"},
      {"200 ok false", 200, R"({"ok":false,"errors":["a",1,"b"]})", "err:error.delete_incomplete"},
      {"403 padded message", 403, R"({"message":"  Cancel your plan first \n"})", "Cancel your plan first"},
      {"500 blank message", 500, R"({"message":"   "})", "err:error.server_error|500"},
      {"409 ok false", 409, R"({"ok":false})", "err:error.delete_incomplete"},
      {"401", 401, R"({"ok":true})", "err:error.session_expired"},
  };
  sign_in();
  // Saved once, after signing in, and checked after every case. A refusal that removed anything
  // would show in that round and in the ones after it.
  dictionary::save_dictionary({{{"kept", true, "manual"}}});
  shared_.activity_log.push("info", "kept", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->script("DELETE", "/user/me", reply(c.status, c.body));
    EXPECT_EQ(error_of(call("cmd_delete_account")), c.error);
    EXPECT_EQ(session::load_token(), "test-token");
    EXPECT_EQ(session::load_email(), "user@example.com");
    EXPECT_EQ(dictionary::load_dictionary().entries.size(), 1u);
    EXPECT_EQ(shared_.activity_log.entries().size(), 1u);
  }
  make_unreachable();
  EXPECT_EQ(error_of(call("cmd_delete_account")), "err:error.network");
  // The service is still unreachable here, so getting the log-in text instead of the network error
  // shows that the token is checked before any request.
  session::delete_token();
  EXPECT_EQ(error_of(call("cmd_delete_account")), "err:dashboard.account.please_log_in");
}

TEST_F(AccountCommands, AConfirmedDeletionRemovesTheUsersFilesAndSession) {
  log::ScopedCapture capture;
  // The unscoped files belong to nobody in particular and stay.
  dictionary::save_dictionary({{{"shared", true, "manual"}}});
  transcript_log::append_entry({1, "en", "", "unscoped", std::nullopt, std::nullopt});
  // Asked for while nobody is signed in. The same calls after `sign_in()` name the user's own
  // files.
  const auto unscoped_dictionary = dictionary::dictionary_path();
  const auto unscoped_transcripts = transcript_log::transcripts_path();
  sign_in();
  dictionary::save_dictionary({{{"mine", true, "manual"}}});
  transcript_log::append_entry({2, "en", "", "mine", std::nullopt, std::nullopt});
  // Kept in variables because the deletion ends the session, after which these calls would no
  // longer name this user's files.
  const auto dictionary_file = dictionary::dictionary_path();
  const auto transcripts_file = transcript_log::transcripts_path();
  // If both paths were the same, the checks that one file is gone and the other is still there
  // could not both hold.
  ASSERT_NE(dictionary_file, unscoped_dictionary);
  shared_.activity_log.push("info", "mine", std::nullopt);

  auto deleted = call("cmd_delete_account");
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_FALSE(std::filesystem::exists(dictionary_file));
  EXPECT_FALSE(std::filesystem::exists(transcripts_file));
  EXPECT_TRUE(std::filesystem::exists(unscoped_dictionary));
  EXPECT_TRUE(std::filesystem::exists(unscoped_transcripts));
  EXPECT_TRUE(shared_.activity_log.entries().empty());
  EXPECT_FALSE(session::load_token());
  EXPECT_FALSE(session::load_email());
  EXPECT_TRUE(capture.contains(log::Level::Info, R"(Account deleted (server + local, email=Some("user@example.com")))"));
  EXPECT_EQ(svc_->requests("DELETE", "/user/me").size(), 1u);
}

TEST_F(AccountCommands, AConfirmedDeletionWithoutEMailStillSignsOut) {
  log::ScopedCapture capture;
  // Only the token is saved, so the user is signed in with no e-mail known, and the log record has
  // to say "None".
  ASSERT_TRUE(session::save_token("test-token").ok());
  shared_.activity_log.push("info", "x", std::nullopt);
  ASSERT_TRUE(call("cmd_delete_account").ok());
  EXPECT_TRUE(shared_.activity_log.entries().empty());
  EXPECT_FALSE(session::load_token());
  EXPECT_TRUE(capture.contains(log::Level::Info, "Account deleted (server + local, email=None)"));
}

// A pull that was waiting for the service when the account went must not write the deleted
// user's dictionary again, and the next dictation is not logged in the deleted user's file.
TEST_F(AccountCommands, ADeletionDuringAPullLeavesNoFileOfTheDeletedUser) {
  // The pull reads the settings file itself.
  std::filesystem::create_directories(home_ / "tavrine");
  test::write_all(home_ / "tavrine" / "config.toml", "[api]\nserver_url = \"" + svc_->base_url() + "\"\n");
  sign_in();
  const auto dictionary_file = dictionary::dictionary_path();
  const auto transcripts_file = transcript_log::transcripts_path();
  dictionary::save_dictionary({{{"mine", true, "manual"}}});
  fake::Reply pulled = reply(200, R"({"entries":[{"term":"from service"}],"updated_at":"t"})");
  // The reply is held back until `open_gate()`, which keeps the pull in flight while the account
  // is deleted.
  pulled.hold = true;
  svc_->script("GET", "/dictionary", pulled);
  std::thread puller([&] {
    auto options = dictionary::sync_client_options();
    // Puts the tests' own patience in place of the computed timeout, so the pull does not give up
    // while its reply is held.
    options.scale_timeout = [](http::Millis) { return test::kPatience; };
    dictionary::pull_from_server(options);
  });
  // The request has to arrive before the deletion starts. Otherwise the pull could begin with no
  // session and the test would pass without meeting the race.
  ASSERT_TRUE(svc_->wait_for_requests(1));

  ASSERT_TRUE(call("cmd_delete_account").ok());
  // Opened only after the deletion has finished, so the answer comes too late. The join then makes
  // sure the pull has done all its work before the files are checked.
  svc_->open_gate();
  puller.join();
  // Nobody is signed in any more, so this entry must not bring the deleted user's transcript file
  // back.
  transcript_log::append_entry({3, "en", "", "after", std::nullopt, std::nullopt});

  EXPECT_FALSE(std::filesystem::exists(dictionary_file));
  EXPECT_FALSE(std::filesystem::exists(transcripts_file));

  // The same address signed in again gets its pulls stored as before.
  sign_in();
  svc_->clear_scripts();
  svc_->script("GET", "/dictionary", reply(200, R"({"entries":[{"term":"again"}],"updated_at":"t"})"));
  dictionary::pull_from_server(test::patient(dictionary::sync_client_options()));
  // Shows that what stopped the late write does not block the address for good: a pull made under
  // the new session creates the same file again.
  EXPECT_TRUE(std::filesystem::exists(dictionary_file));
}

TEST_F(AccountCommands, SessionCommandsReportWhatTheServiceSays) {
  sign_in();
  auto status = call("cmd_get_session_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->dump(),
            R"({"state":"authenticated","info":{"email":"user@example.com","role":"user","logged_in":true,)"
            R"("banned":false,"plan":"free","source":null,"planLabel":null}})");
  auto session = call("cmd_get_session");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)["email"], "user@example.com");

  // A server error leaves the state open: the status is "unknown", the session is null, and the
  // token is kept.
  svc_->script("GET", "/session", reply(500, "{}"));
  EXPECT_EQ(call("cmd_get_session_status")->dump(), R"({"state":"unknown","reason":"http 500 Internal Server Error"})");
  EXPECT_TRUE(call("cmd_get_session")->is_null());
  EXPECT_EQ(session::load_token(), "test-token");

  // Here the service itself answers that nobody is logged in, so unlike after the 500 the stored
  // token and e-mail are removed.
  svc_->script("GET", "/session", reply(200, R"({"email":"user@example.com","logged_in":false})"));
  EXPECT_EQ(call("cmd_get_session_status")->dump(), R"({"state":"unauthenticated"})");
  EXPECT_FALSE(session::load_token());
  EXPECT_FALSE(session::load_email());
}

TEST_F(AccountCommands, LogoutAlwaysSignsOutAndTheTokenCommandsFollow) {
  sign_in();
  EXPECT_EQ(call("cmd_get_auth_mode")->dump(), R"({"mode":"service"})");
  EXPECT_EQ(*call("cmd_get_session_token"), "test-token");

  // The service cannot be told about the logout, yet the command still succeeds and clears the
  // local session.
  make_unreachable();
  auto logout = call("cmd_logout");
  ASSERT_TRUE(logout.ok());
  EXPECT_TRUE(logout->is_null());
  EXPECT_EQ(call("cmd_get_auth_mode")->dump(), R"({"mode":"none"})");
  EXPECT_TRUE(call("cmd_get_session_token")->is_null());
}

TEST_F(AccountCommands, LogoutRevokesTheSessionOnTheService) {
  sign_in();
  ASSERT_TRUE(call("cmd_logout").ok());
  EXPECT_TRUE(svc_->token_revoked());
  EXPECT_FALSE(session::load_token());
}

TEST_F(AccountCommands, TheReChecksTellThePagesOnlyAboutAConfirmedSession) {
  sign_in();
  recheck_session(env_);
  ASSERT_EQ(app_.emitted().size(), 1u);
  EXPECT_EQ(app_.emitted()[0].event, "auth-login-success");
  EXPECT_EQ(app_.emitted()[0].payload.dump(), R"({"email":"user@example.com","plan":"free"})");

  svc_->script("GET", "/session", reply(503));
  recheck_session(env_);
  // Still the one event from the first check: the 503 confirms nothing, so no page is told.
  EXPECT_EQ(app_.emitted().size(), 1u);
}

TEST_F(AccountCommands, TheEMailOfACallbackWithoutOneComesFromTheService) {
  ASSERT_TRUE(session::save_token("test-token").ok());
  // The signed-in user's transcripts are what the activity log shows afterwards.
  ASSERT_TRUE(session::save_email("user@example.com").ok());
  transcript_log::append_entry({transcript_log::now_ms(), "en", "", "from before", std::nullopt, std::nullopt});
  // The e-mail was needed only to get the entry above into this user's transcript file. Removing
  // it leaves a token without an e-mail, the state under test.
  session::delete_email();
  // Must be gone afterwards: the activity log is replaced with the user's transcripts, not added
  // to, so exactly one entry remains.
  shared_.activity_log.push("info", "someone else's", std::nullopt);

  refresh_email_after_login(env_);
  EXPECT_EQ(session::load_email(), "user@example.com");
  auto entries = shared_.activity_log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "from before");
  EXPECT_TRUE(app_.emitted().empty());

  // Nothing when the service does not confirm the session.
  session::delete_email();
  svc_->script("GET", "/session", reply(500));
  refresh_email_after_login(env_);
  EXPECT_FALSE(session::load_email());
}

}  // namespace
}  // namespace tavrine::app
