/*
 * Drives the HTTP client with real requests to a fake service on this machine and checks both
 * ends: the outcome the client returns and the requests the service recorded. A typical test
 * creates the service, scripts a Reply where the default answer will not do, and sends through a
 * client built from the shared settings with other time-outs. An Outcome holds either a Response
 * or a Failure; a body that breaks off after the head still gives a Response, with body_error set.
 * A script has to be in place before the send, and the recorded requests are read after it.
 */
#include "account/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/build_info.h"
#include "fake_service.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using tavrine::fake::FakeService;
using tavrine::fake::Reply;
namespace http = tavrine::http;

// The shared client's settings with every time-out cut short, for requests that must time
// out; the others get ten seconds, so a busy machine never fails them.
http::ClientOptions fast_options() {
  auto o = tavrine::stt::shared_client_options();
  // The nominal length is ignored, so the 30 second limit of the shared settings runs out after
  // kStall: 300 ms in a plain build, 2000 ms under ThreadSanitizer.
  o.scale_timeout = [](http::Millis) { return tavrine::test::kStall; };
  return o;
}

http::ClientOptions patient_options() {
  auto o = tavrine::stt::shared_client_options();
  o.scale_timeout = [](http::Millis) { return http::Millis(10000); };
  return o;
}

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

Reply reply(int status, std::string body = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Makes the service keep back even the head of its answer, so the client times out without a
// status.
Reply held() {
  Reply r;
  r.hold = true;
  return r;
}

// Here the head does arrive and the body is what never completes, so the client already has a
// status when its time runs out.
Reply stalled_body(int status, std::string body, std::size_t after) {
  Reply r = reply(status, std::move(body));
  r.stall_body_after = after;
  return r;
}

// Uses ADD_FAILURE because the ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failure the caller gets a default-built Response, and its own
// checks still run.
http::Response response_of(const http::Outcome& o) {
  http::Response none;
  if (auto* r = std::get_if<http::Response>(&o)) return *r;
  ADD_FAILURE() << "no response: " << std::get<http::Failure>(o).message;
  return none;
}

TEST(HttpClient, SendsTheRequestAsBuiltWithOurUserAgentAndNoExpectation) {
  FakeService svc;
  http::HttpClient client(patient_options());
  http::Request req;
  req.method = "PUT";
  req.url = svc.base_url() + "/dictionary";
  req.headers = {{"Authorization", "Bearer test-token"}, {"Content-Type", "application/json"}};
  req.body = std::string(200000, 'x');  // large enough that curl would otherwise ask for 100-continue
  auto res = response_of(client.send(req));
  EXPECT_EQ(res.status, 400);  // not a dictionary, but it arrived whole

  auto got = svc.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].path, "/dictionary");
  // The names are looked up in lower case although the request was built with capitals.
  EXPECT_EQ(got[0].header("authorization"), "Bearer test-token");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("user-agent"), fmt::format("tavrine-desktop/{} (linux; x86_64)", tavrine::build::kVersion));
  // nullopt means that the header was absent, not that it was empty.
  EXPECT_EQ(got[0].header("expect"), std::nullopt);
  EXPECT_EQ(got[0].body.size(), 200000u);
}

TEST(HttpClient, SendsMultipartPartsInOrderWithFileNameAndType) {
  FakeService svc;
  http::HttpClient client(patient_options());
  http::Request req;
  req.method = "POST";
  req.url = svc.base_url() + "/transcribe";
  req.headers = {{"Authorization", "Bearer test-token"}};
  // The explicit length keeps the NUL inside the data, where a plain C string would end after
  // "OggS". The bytes written out come to 14, and the 15th is the closing NUL of the literal. The
  // upload must therefore be carried by length, not as text.
  std::string audio("OggS\0\x01\xff binary", 15);
  req.form = {{"language", "de", "", ""}, {"file", audio, "audio.ogg", "audio/ogg"}, {"prompt", "Kubernetes, tavrine", "", ""}};
  auto res = response_of(client.send(req));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello world");

  auto got = svc.requests();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].parts.size(), 3u);
  EXPECT_EQ(got[0].parts[0].name, "language");
  EXPECT_EQ(got[0].parts[0].content, "de");
  EXPECT_EQ(got[0].parts[1].name, "file");
  EXPECT_EQ(got[0].parts[1].filename, "audio.ogg");
  EXPECT_EQ(got[0].parts[1].content_type, "audio/ogg");
  EXPECT_EQ(got[0].parts[1].content, audio);
  EXPECT_EQ(got[0].parts[2].name, "prompt");
  EXPECT_EQ(got[0].parts[2].content, "Kubernetes, tavrine");
}

TEST(HttpClient, TellsATimeoutANetworkFailureAndABrokenBodyApart) {
  // kind counts only when want_response is false; the stalled body leaves it at its default.
  struct Case {
    const char* name;
    Reply reply;
    bool dead_port;
    bool want_response;
    http::FailureKind kind;
  };
  const Case cases[] = {
      {"stalled head", held(), false, false, http::FailureKind::Timeout},
      {"unreachable port", reply(200), true, false, http::FailureKind::Network},
      {"stalled body", stalled_body(200, "partial answer", 4), false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.script("GET", "/session", c.reply);
    std::string url = svc.base_url() + "/session";
    // The address is read while the service still runs. Stopping it then leaves a port on which
    // nothing listens, so the connection itself fails.
    if (c.dead_port) {
      svc.stop();
    }
    http::HttpClient client(fast_options());
    auto outcome = client.send(get(url));
    // Once the head has arrived, running out of time is no longer a Failure: the status stays
    // usable and the time-out is reported in body_error.
    if (c.want_response) {
      auto res = response_of(outcome);
      EXPECT_EQ(res.status, 200);
      ASSERT_TRUE(res.body_error.has_value());
      EXPECT_NE(res.body_error->find("timed out"), std::string::npos) << *res.body_error;
    } else {
      ASSERT_TRUE(std::holds_alternative<http::Failure>(outcome));
      const auto& f = std::get<http::Failure>(outcome);
      EXPECT_EQ(f.kind, c.kind) << f.message;
      EXPECT_FALSE(f.message.empty());
    }
  }
}

TEST(HttpClient, GivesTheHeadAndFirstHeaderValuesAndFollowsNoRedirect) {
  FakeService svc;
  Reply moved = reply(302, "moved");
  // The same header twice, in different capitals: the lookup ignores case and gives the value that
  // came first.
  moved.headers = {{"Location", "/elsewhere"}, {"X-Stt-Model", "first"}, {"x-stt-model", "second"}};
  svc.script("GET", "/usage", moved);
  http::HttpClient client(patient_options());
  auto res = response_of(client.send(get(svc.base_url() + "/usage")));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.body, "moved");
  EXPECT_EQ(res.header("location"), "/elsewhere");
  EXPECT_EQ(res.header("x-stt-model"), "first");
  EXPECT_EQ(svc.requests().size(), 1u);  // nothing went to /elsewhere
}

TEST(HttpClient, EndsAfterTheHeadWhenTheBodyIsNotWanted) {
  FakeService svc;
  svc.script("GET", "/session", stalled_body(401, "never finished", 2));
  auto options = patient_options();
  options.scale_timeout = [](http::Millis) { return http::Millis(60000); };  // a wait would show as a hang
  http::HttpClient client(options);
  auto req = get(svc.base_url() + "/session");
  // The predicate is asked with the status. Returning false for 401 ends the exchange after the
  // head, so the body that never finishes costs no waiting and counts as skipped, not as an error.
  req.wants_body = [](int s) { return s != 401; };
  auto res = response_of(client.send(req));
  EXPECT_EQ(res.status, 401);
  EXPECT_TRUE(res.body_skipped);
  EXPECT_FALSE(res.body_error.has_value());
}

TEST(HttpClient, RefusesAnswersLargerThanItsLimit) {
  FakeService svc;
  svc.script("GET", "/usage", reply(200, std::string(5000, 'a')));
  auto options = patient_options();
  // The body of 5000 bytes is over this limit of 4096. The status still comes back as a Response,
  // and the error text names the limit.
  options.max_body_bytes = 4096;
  http::HttpClient client(options);
  auto res = response_of(client.send(get(svc.base_url() + "/usage")));
  ASSERT_TRUE(res.body_error.has_value());
  EXPECT_NE(res.body_error->find("4096"), std::string::npos);
}

TEST(HttpClient, ThreadsShareOnePoolOfConnections) {
  FakeService svc;
  http::HttpClient client(patient_options());
  auto session = get(svc.base_url() + "/session");
  session.headers = {{"Authorization", "Bearer test-token"}};
  auto status = [&] { return response_of(client.send(session)).status; };
  EXPECT_EQ(status(), 200);
  int other = 0;
  // Joined at once, so the two requests do not overlap and the first connection is free again when
  // the second thread asks for one.
  std::thread([&] { other = status(); }).join();
  EXPECT_EQ(other, 200);
  auto got = svc.requests();
  ASSERT_EQ(got.size(), 2u);
  // remote_port is the client's end of the connection as the service saw it, so equal ports mean
  // that the connection was reused.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port) << "the second thread opened a new connection";

  // Many threads at once all get their answers.
  std::vector<std::thread> threads;
  std::vector<int> statuses(16);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own slot, which keeps the status of its last request; an earlier
      // request without any response is still reported by response_of.
      for (int k = 0; k < 5; ++k) statuses[i] = status();
    });
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // The two requests from above plus 16 threads with 5 each make 82, so nothing was lost or sent
  // twice.
  EXPECT_EQ(svc.requests().size(), 2u + 16 * 5);
}

TEST(HttpClient, SharedClientIsOneInstanceWithTheServiceSettings) {
  auto& a = tavrine::stt::get_http_client();
  http::HttpClient* b = nullptr;
  // Asked from a second thread, because an instance kept per thread would look like a single one
  // from here.
  std::thread([&] { b = &tavrine::stt::get_http_client(); }).join();
  EXPECT_EQ(&a, b);
  EXPECT_EQ(a.options().timeout, http::Millis(30000));
  EXPECT_EQ(a.options().pool_idle, std::chrono::seconds(90));
  EXPECT_EQ(a.options().tcp_keepalive, std::chrono::seconds(60));
}

// A pooled connection closing before any answer: only a GET may arrive twice.
TEST(HttpClient, RepeatsOnlyAGetWhenAPooledConnectionDiesBeforeTheAnswer) {
  for (const char* method : {"GET", "PUT", "DELETE", "POST"}) {
    SCOPED_TRACE(method);
    FakeService svc;
    Reply dropped = reply(200, R"({"ok":true})");
    dropped.drop_reused = true;
    svc.script(method, "/dictionary", dropped);
    http::HttpClient client(patient_options());
    // No token is sent, hence the 401. The status does not matter for the test, but the exchange
    // has to finish so that the next request finds a connection to reuse.
    ASSERT_EQ(response_of(client.send(get(svc.base_url() + "/session"))).status, 401);  // pools the connection
    auto req = get(svc.base_url() + "/dictionary");
    req.method = method;
    if (std::string_view(method) != "GET") req.body = "{}";
    auto outcome = client.send(req);
    const bool repeatable = std::string_view(method) == "GET";
    // For a GET the service sees the dropped request on the pooled connection and then the repeat,
    // which is answered. Any other method might already have taken effect, so it must arrive once
    // and end as a failure.
    EXPECT_EQ(svc.requests(method, "/dictionary").size(), repeatable ? 2u : 1u);
    if (repeatable) {
      EXPECT_EQ(response_of(outcome).status, 200);
    } else {
      ASSERT_TRUE(std::holds_alternative<http::Failure>(outcome));
      EXPECT_EQ(std::get<http::Failure>(outcome).kind, http::FailureKind::Network);
    }
  }
}

// The token travels in every request: never in the clear beyond this machine, and never to
// an address whose scheme curl would have to guess.
TEST(HttpClient, SendsOnlyOverHttpsOrToThisMachine) {
  FakeService svc;
  const std::string port = std::to_string(svc.port());
  struct Case {
    std::string url;
    const char* refusal;  // a part of the error, or nullptr when the request may go out
  };
  const Case cases[] = {
      {"127.0.0.1:" + port + "/session", "has no scheme"},
      {"localhost:" + port + "/session", "has no scheme"},
      {"api.example.invalid/session", "has no scheme"},
      {"http://api.example.invalid/session", "would carry the session token unencrypted"},
      {"http://127.0.0.2:" + port + "/session", "would carry the session token unencrypted"},
      {"http://127.0.0.1@api.example.invalid/session", "would carry the session token unencrypted"},
      {"http://127.0.0.1.example.invalid/session", "would carry the session token unencrypted"},
      {"ftp://127.0.0.1:" + port + "/session", "is not an https address"},
      {"http://127.0.0.1:" + port + "/session", nullptr},
      {"http://localhost:" + port + "/session", nullptr},
      {"HTTP://LocalHost:" + port + "/session", nullptr},
      {"http://[::1]:9/session", nullptr},
      {"https://127.0.0.1:" + port + "/session", nullptr},  // no TLS there: a network failure
  };
  http::HttpClient client(fast_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Forgets the requests of earlier cases, so that the empty list below proves that this refusal
    // came before anything was sent.
    svc.clear_requests();
    auto outcome = client.send(get(c.url));
    auto* failure = std::get_if<http::Failure>(&outcome);
    if (c.refusal) {
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->kind, http::FailureKind::Refused);
      EXPECT_NE(failure->message.find(c.refusal), std::string::npos) << failure->message;
      EXPECT_NE(failure->message.find("server_url must start with https://"), std::string::npos);
      EXPECT_TRUE(svc.requests().empty());
    } else {
      // The request may still fail, for instance where nothing listens, as long as it was not
      // refused. The message is evaluated only when the check fails, and failure is not null then.
      EXPECT_TRUE(!failure || failure->kind != http::FailureKind::Refused) << failure->message;
    }
  }
}

TEST(ServiceUrl, DropsEveryTrailingSlashOfTheBase) {
  EXPECT_EQ(http::service_url("https://a.example", "/session"), "https://a.example/session");
  EXPECT_EQ(http::service_url("https://a.example///", "/user/me"), "https://a.example/user/me");
}

}  // namespace
