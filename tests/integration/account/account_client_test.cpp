/*
 * Runs the session probe, account deletion and logout against a scripted HTTP service. The
 * table-driven tests restart the service, sign in, arrange one answer, make the call, then check
 * the result, the stored token and email, and the request that arrived. The three calls treat the
 * local session differently: the probe drops it only when the service rejects the token still
 * stored, deletion leaves it alone, and logout drops it whatever the service says.
 */
#include "account/account_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "account/stt.h"

#include "service_fixture.h"

namespace {

using namespace tavrine;
using test::reply;
using test::Wire;
using log::Level;

class AccountClient : public test::ServiceTest {};

// Only a 401, or a 2xx record with logged_in false, removes the session. A 403, a server error, an
// unparsable body or a failed connection gives "unknown" and keeps it, so an outage does not cost
// the user the login.
TEST_F(AccountClient, SessionProbeTurnsEveryAnswerIntoAStatusAndSignsOutOnlyWhenRejected) {
  struct Case {
    const char* name;
    Wire wire;
    fake::Reply answer;
    std::string status_json;  // exact, or a prefix when it ends in "*"
    bool signed_out;
  };
  // The "extra" key is not part of the record: it must vanish from the result without failing the
  // parse.
  const std::string full =
      R"({"email":"a@b.c","role":"creator","logged_in":true,"banned":false,"plan":"paid","source":"stripe","planLabel":"Pro","extra":{"x":1}})";
  // The 2xx rows pin how strict the parse is. Absent role, plan, source and planLabel become user,
  // free, null and null. A role that is present but null is an error, as are a repeated key, a
  // wrong type and a missing email.
  const Case cases[] = {
      {"2xx full record", Wire::Scripted, reply(200, full),
       R"({"state":"authenticated","info":{"email":"a@b.c","role":"creator","logged_in":true,"banned":false,"plan":"paid","source":"stripe","planLabel":"Pro"}})",
       false},
      {"2xx without optional keys", Wire::Scripted, reply(201, R"({"email":"a@b.c","logged_in":true,"banned":null})"),
       R"({"state":"authenticated","info":{"email":"a@b.c","role":"user","logged_in":true,"banned":null,"plan":"free","source":null,"planLabel":null}})",
       false},
      {"2xx logged out", Wire::Scripted, reply(200, R"({"email":"a@b.c","logged_in":false})"),
       R"({"state":"unauthenticated"})", true},
      {"401", Wire::Scripted, reply(401, R"({"error":"expired"})"), R"({"state":"unauthenticated"})", true},
      {"403 with a code", Wire::Scripted, reply(403, R"({"code":"ACCOUNT_SUSPENDED"})"),
       R"({"state":"unknown","reason":"http 403 Forbidden"})", false},
      {"5xx with a JSON message", Wire::Scripted, reply(500, R"({"message":"down"})"),
       R"({"state":"unknown","reason":"http 500 Internal Server Error"})", false},
      {"status without a phrase", Wire::Scripted, reply(599, ""),
       R"({"state":"unknown","reason":"http 599 <unknown status code>"})", false},
      {"redirect not followed", Wire::Scripted, reply(302, ""), R"({"state":"unknown","reason":"http 302 Found"})",
       false},
      {"2xx not JSON", Wire::Scripted, reply(200, "<html>hi</html>", "text/html"),
       R"({"state":"unknown","reason":"parse: *)", false},
      {"2xx duplicate key", Wire::Scripted, reply(200, R"({"email":"a@b.c","logged_in":true,"email":"x@y.z"})"),
       R"({"state":"unknown","reason":"parse: duplicate field `email`"})", false},
      {"2xx wrong type", Wire::Scripted, reply(200, R"({"email":"a@b.c","logged_in":"yes"})"),
       R"({"state":"unknown","reason":"parse: invalid type: a string, expected a boolean for `logged_in`"})", false},
      {"2xx null in a required text", Wire::Scripted, reply(200, R"({"email":"a@b.c","logged_in":true,"role":null})"),
       R"({"state":"unknown","reason":"parse: invalid type: null, expected a string for `role`"})", false},
      {"2xx missing key", Wire::Scripted, reply(200, R"({"logged_in":true})"),
       R"({"state":"unknown","reason":"parse: missing field `email`"})", false},
      {"2xx stalled body", Wire::Scripted, test::stalled_body(200, full, 10),
       R"({"state":"unknown","reason":"parse: Operation timed out*)", false},
      {"stalled head", Wire::StalledHead, {}, R"({"state":"unknown","reason":"network: Operation timed out*)", false},
      {"unreachable port", Wire::Unreachable, {}, R"({"state":"unknown","reason":"network: *)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Trailing slashes on the base address must be dropped before the path is joined: the request
    // is expected at /session, not at ///session.
    config_.api.server_url = svc_->base_url() + "//";
    sign_in("tok-1");
    arrange(c.wire, "GET", "/session", c.answer);

    auto status = auth::check_session_status(config_, client());
    std::string got = json::dump(auth::to_json(status));
    // rfind starting at 0 can match only at the very beginning, so it works as a starts-with test.
    // For a row ending in "parse: *" the star is cut off and the result has to begin with
    // everything before it, which leaves the exact error wording free.
    if (c.status_json.back() == '*') EXPECT_EQ(got.rfind(c.status_json.substr(0, c.status_json.size() - 1), 0), 0u) << got;
    else EXPECT_EQ(got, c.status_json);
    EXPECT_EQ(session::load_token().has_value(), !c.signed_out);
    EXPECT_EQ(session::load_email().has_value(), !c.signed_out);

    if (c.wire != Wire::Unreachable) {
      auto got_requests = svc_->requests();
      // A stalled answer also has to leave exactly one request, so a silent retry would fail here.
      ASSERT_EQ(got_requests.size(), 1u);
      EXPECT_EQ(got_requests[0].method, "GET");
      EXPECT_EQ(got_requests[0].path, "/session");
      EXPECT_EQ(got_requests[0].header("authorization"), "Bearer tok-1");
    }
  }
}

// Three reasons to send nothing, tried in turn: no token, no server address, and an http address
// that would expose the token. Only the first counts as signed out; the other two are "unknown"
// and the token stays stored.
TEST_F(AccountClient, SessionProbeSendsNothingWithoutTokenOrServer) {
  EXPECT_EQ(auth::check_session_status(config_, client()), auth::SessionStatus::unauthenticated());
  sign_in();
  config_.api.server_url.clear();
  EXPECT_EQ(auth::check_session_status(config_, client()), auth::SessionStatus::unknown("server_url not configured"));

  config_.api.server_url = "http://api.example.invalid";
  auto insecure = auth::check_session_status(config_, client());
  EXPECT_EQ(insecure.state, auth::SessionStatus::State::Unknown);
  EXPECT_EQ(insecure.reason.rfind(R"("http://api.example.invalid/session" would carry the session token unencrypted)", 0), 0u)
      << insecure.reason;
  // Deletion refuses the unencrypted address too, but reports it with the same code as an empty
  // address.
  EXPECT_EQ(auth::decide_delete_account(auth::probe_delete_account(config_, client())).error(),
            "err:error.server_error|no_server_url");
  EXPECT_TRUE(svc_->requests().empty());
  EXPECT_TRUE(session::load_token().has_value());
}

// A sign-in while the service is still answering about the old token: its rejection of the
// old token must not sign the new session out.
TEST_F(AccountClient, ARejectionOfAnOldTokenLeavesANewerSignInAlone) {
  struct Case {
    const char* name;
    std::string method, path;
    fake::Reply answer;
    std::function<void()> run;
  };
  // Transcription is in the table because a 401 from it also ends the session, under the same rule
  // as the probe. The lambdas read config_ and client() when they run, so they use the service of
  // the current row.
  const Case cases[] = {
      {"probe 401", "GET", "/session", reply(401), [&] { auth::check_session_status(config_, client()); }},
      {"probe logged out", "GET", "/session", reply(200, R"({"email":"a@b.c","logged_in":false})"),
       [&] { auth::check_session_status(config_, client()); }},
      {"transcription 401", "POST", "/transcribe", reply(401),
       [&] { (void)stt::transcribe_precompressed(std::string(3000, 'a'), 2.0, config_, client()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    sign_in("tok-old", "old@example.com");
    fake::Reply held_answer = c.answer;
    // A held answer stays back until open_gate(), which leaves room for the second sign-in while
    // the call is under way.
    held_answer.hold = true;
    svc_->script(c.method, c.path, held_answer);

    std::thread running(c.run);
    // Once the request has arrived, the call has certainly left with tok-old. Signing in any
    // sooner could let it pick up tok-new, and the rejection would then rightly end the new
    // session.
    ASSERT_TRUE(svc_->wait_for_requests(1));
    sign_in("tok-new", "new@example.com");
    svc_->open_gate();
    running.join();
    EXPECT_EQ(session::load_token(), "tok-new");
    EXPECT_EQ(session::load_email(), "new@example.com");

    // Still signed in with the rejected token: that session goes.
    sign_in("tok-old", "old@example.com");
    // The stored token now equals the one that was sent, so token and email both go. Without this
    // half, code that never signs anyone out would pass the test.
    c.run();
    EXPECT_FALSE(session::load_token().has_value());
    EXPECT_FALSE(session::load_email().has_value());
  }
}

// An empty result does not mean signed out: the 503 gives no record while the token stays stored.
// Callers that need to tell the two apart have to use check_session_status.
TEST_F(AccountClient, CheckSessionGivesTheRecordOnlyWhenConfirmed) {
  sign_in();
  auto info = auth::check_session(config_, client());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->email, "user@example.com");
  svc_->script("GET", "/session", reply(503));
  EXPECT_FALSE(auth::check_session(config_, client()).has_value());
  EXPECT_TRUE(session::load_token().has_value());
}

// Each row checks two steps: probe_delete_account turns the answer into an outcome, and
// decide_delete_account turns that into success or an error string. The string is either the
// service's own message, trimmed, or an "err:" key with an optional detail after a bar, as in
// err:error.server_error|403.
TEST_F(AccountClient, DeletionClassifiesEveryAnswerAndNeverTouchesTheLocalSession) {
  struct Case {
    const char* name;
    Wire wire;
    fake::Reply answer;
    std::string debug;   // the outcome's debug text
    std::string result;  // empty: success
    Level level;
    std::string log;  // start of the log line
  };
  const std::string kept = "Local data left untouched so the user can retry.";
  // The mixed rows fix the precedence. A 401 means an expired session even if the body says ok. A
  // 502 with a message and ok false gives the message; a 409 with only ok false is Incomplete. On
  // a 2xx only a boolean true confirms. In ["stripe",3,"storage"] the 3 is dropped, and the stray
  // byte FF becomes U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {"2xx ok", Wire::Scripted, reply(200, R"({"ok":true})"), "Deleted", "", Level::Info, "Account deleted on server"},
      {"2xx empty body", Wire::Scripted, reply(200, ""), "Incomplete([])", "err:error.delete_incomplete", Level::Error,
       "Account delete NOT confirmed (http 200); server errors: []. " + kept},
      {"2xx not confirmed", Wire::Scripted, reply(200, R"({"ok":false,"errors":["stripe",3,"storage"]})"),
       R"(Incomplete(["stripe", "storage"]))", "err:error.delete_incomplete", Level::Error,
       "Account delete NOT confirmed (http 200); server errors: [stripe, storage]. " + kept},
      {"2xx ok of the wrong type", Wire::Scripted, reply(204, R"({"ok":"true"})"), "Incomplete([])",
       "err:error.delete_incomplete", Level::Error, "Account delete NOT confirmed (http 204)"},
      {"401", Wire::Scripted, reply(401, R"({"ok":true})"), "SessionExpired", "err:error.session_expired",
       Level::Error, "Account delete failed (http 401): SessionExpired"},
      {"403 with a padded message", Wire::Scripted, reply(403, R"({"message":"  Account is locked \n"})"),
       R"(ServerMessage("Account is locked"))", "Account is locked", Level::Error,
       R"(Account delete failed (http 403): ServerMessage("Account is locked"))"},
      {"403 without a message", Wire::Scripted, reply(403, R"({"code":"X"})"), "HttpStatus(403)",
       "err:error.server_error|403", Level::Error, "Account delete failed (http 403): HttpStatus(403)"},
      {"5xx blank message", Wire::Scripted, reply(500, R"({"message":"   "})"), "HttpStatus(500)",
       "err:error.server_error|500", Level::Error, "Account delete failed (http 500): HttpStatus(500)"},
      {"5xx JSON message", Wire::Scripted, reply(502, R"({"message":"Try later","ok":false})"),
       R"(ServerMessage("Try later"))", "Try later", Level::Error, "Account delete failed (http 502)"},
      {"409 not confirmed", Wire::Scripted, reply(409, R"({"ok":false})"), "Incomplete([])",
       "err:error.delete_incomplete", Level::Error, "Account delete NOT confirmed (http 409)"},
      {"5xx not JSON", Wire::Scripted, reply(500, "<h1>oops</h1>", "text/html"), "HttpStatus(500)",
       "err:error.server_error|500", Level::Error, "Account delete failed (http 500)"},
      {"non-UTF-8 message", Wire::Scripted, reply(400, "{\"message\":\"bad \xFF\"}"),
       "ServerMessage(\"bad \xEF\xBF\xBD\")", "bad \xEF\xBF\xBD", Level::Error, "Account delete failed (http 400)"},
      {"2xx stalled body", Wire::Scripted, test::stalled_body(200, R"({"ok":true})", 3), "Incomplete([])",
       "err:error.delete_incomplete", Level::Error, "Account delete NOT confirmed (http 200)"},
      {"stalled head", Wire::StalledHead, {}, "Timeout", "err:error.timeout", Level::Error,
       "Account delete request failed: Operation timed out"},
      {"unreachable port", Wire::Unreachable, {}, "Network", "err:error.network", Level::Error,
       "Account delete request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    config_.api.server_url = svc_->base_url() + "/";
    sign_in("tok-2");
    arrange(c.wire, "DELETE", "/user/me", c.answer);
    log::ScopedCapture cap;

    auto outcome = auth::probe_delete_account(config_, client());
    EXPECT_EQ(auth::debug_text(outcome), c.debug);
    auto verdict = auth::decide_delete_account(outcome);
    EXPECT_EQ(verdict.ok() ? std::string() : verdict.error(), c.result);
    EXPECT_TRUE(cap.contains(c.level, c.log)) << (cap.records().empty() ? "" : cap.records().back().message);
    // This holds in every row, even for Deleted and SessionExpired: neither function clears the
    // local session, so a caller that wants it gone must do that itself.
    EXPECT_TRUE(session::load_token().has_value());
    EXPECT_TRUE(session::load_email().has_value());
    if (c.wire != Wire::Unreachable) {
      auto got = svc_->requests();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method, "DELETE");
      EXPECT_EQ(got[0].path, "/user/me");
      EXPECT_EQ(got[0].header("authorization"), "Bearer tok-2");
    }
  }
}

// A missing token asks the user to log in, while a missing address is a server error; neither case
// reaches the network.
TEST_F(AccountClient, DeletionSendsNothingWithoutTokenOrServer) {
  EXPECT_EQ(auth::decide_delete_account(auth::probe_delete_account(config_, client())).error(),
            "err:dashboard.account.please_log_in");
  sign_in();
  config_.api.server_url.clear();
  EXPECT_EQ(auth::decide_delete_account(auth::probe_delete_account(config_, client())).error(),
            "err:error.server_error|no_server_url");
  EXPECT_TRUE(svc_->requests().empty());
}

// Revoking on the service is best effort, the local sign-out is not: a 500, an unreachable port or
// a missing token still ends with token and email gone.
TEST_F(AccountClient, LogoutRevokesWhenItCanAndAlwaysSignsOut) {
  struct Case {
    const char* name;
    bool token;
    Wire wire;
    fake::Reply answer;
    // Whether the service must see a DELETE. The unreachable row leaves the loop before this is
    // compared.
    bool sent;
  };
  const Case cases[] = {
      {"accepted", true, Wire::Scripted, reply(200, R"({"ok":true})"), true},
      {"refused", true, Wire::Scripted, reply(500, "boom"), true},
      {"stalled body is not read", true, Wire::Scripted, test::stalled_body(200, "{\"ok\":true}", 2), true},
      {"unreachable", true, Wire::Unreachable, {}, false},
      {"no token", false, Wire::Scripted, reply(200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Without a token, a lone email is stored to show that logout clears such a leftover as well.
    if (c.token) sign_in("tok-3");
    else ASSERT_TRUE(session::save_email("left@behind").ok());
    arrange(c.wire, "DELETE", "/session", c.answer);
    log::ScopedCapture cap;

    auth::logout(config_, client());
    EXPECT_FALSE(session::load_token().has_value());
    EXPECT_FALSE(session::load_email().has_value());
    EXPECT_TRUE(cap.contains(Level::Info, "Logged out (session revoked)"));
    if (c.wire == Wire::Unreachable) continue;
    auto got = svc_->requests();
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(got[0].method, "DELETE");
      EXPECT_EQ(got[0].path, "/session");
      EXPECT_EQ(got[0].header("authorization"), "Bearer tok-3");
    }
  }
}

// CR LF ends a header line in HTTP, so this token would add a second header, X-Injected, to the
// request. The probe has to fail before sending, and reports that as a network error, which leaves
// the state "unknown".
TEST_F(AccountClient, ATokenWithALineBreakNeverReachesTheWire) {
  sign_in("tok\r\nX-Injected: 1");
  auto status = auth::check_session_status(config_, client());
  EXPECT_EQ(status.state, auth::SessionStatus::State::Unknown);
  EXPECT_EQ(status.reason.rfind("network: ", 0), 0u) << status.reason;
  EXPECT_TRUE(svc_->requests().empty());
}

}  // namespace
