// The shared client's pool over HTTP/2 and TLS, from many threads at once. Run under
// ThreadSanitizer by `scripts/test --tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "account/http_client.h"
#include "tls_service.h"

namespace {

namespace http = tavrine::http;
using tavrine::test::TlsService;

// Takes the shared settings, adds the certificate of this service as trusted, and gives every
// time-out 20 seconds whatever its nominal length.
http::ClientOptions trusting(const TlsService& svc) {
  auto o = tavrine::stt::shared_client_options();
  o.ca_file = svc.ca_file().string();
  o.scale_timeout = [](http::Millis) { return http::Millis(20000); };
  return o;
}

TEST(HttpClientTls, OverlappingRequestsFromManyThreadsAllGetTheirAnswers) {
  TlsService svc;
  ASSERT_TRUE(svc.ready());
  svc.serve("session", R"({"email":"user@example.com","logged_in":true})");
  svc.serve("transcribe", "hello world");
  http::HttpClient client(trusting(svc));

  // The dashboard's probes and dictations overlapping, each thread with its own mix.
  std::atomic<int> answered{0};
  // One slot per thread, sized before the threads start, so that each writes its own string
  // without a lock. The main thread reads them after the joins.
  std::vector<std::string> problems(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    // i is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 12; ++k) {
        http::Request req;
        req.headers = {{"Authorization", "Bearer test-token"}};
        std::string want;
        // Thread 0 starts with the session probe, thread 1 with an upload, and each then
        // alternates, so both kinds overlap.
        if ((i + k) % 2 == 0) {
          req.url = svc.base_url() + "/session";
          want = R"({"email":"user@example.com","logged_in":true})";
        } else {
          req.method = "POST";
          req.url = svc.base_url() + "/transcribe";
          req.form = {{"language", "en", "", ""}, {"file", std::string(20000, 'a'), "audio.ogg", "audio/ogg"}};
          want = "hello world";
        }
        auto outcome = client.send(req);
        if (auto* f = std::get_if<http::Failure>(&outcome)) {
          problems[i] = f->message;
          return;
        }
        const auto& res = std::get<http::Response>(outcome);
        // Version "2" rules out a silent fall back to HTTP/1.1, and comparing the body shows that
        // no thread got the answer to another request.
        if (res.status != 200 || res.http_version != "2" || res.body != want) {
          problems[i] = "status " + std::to_string(res.status) + " over HTTP/" + res.http_version + ": " + res.body;
          return;
        }
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  // A thread stops at its first problem, so the full 96 also proves that none ended early.
  EXPECT_EQ(answered.load(), 8 * 12);
}

TEST(HttpClientTls, TrustsTheTestCertificateOnlyWhenTold) {
  TlsService svc;
  ASSERT_TRUE(svc.ready());
  svc.serve("session", "{}");
  auto options = trusting(svc);
  options.ca_file.clear();
  http::HttpClient stranger(options);
  http::Request req;
  req.url = svc.base_url() + "/session";
  auto outcome = stranger.send(req);
  ASSERT_TRUE(std::holds_alternative<http::Failure>(outcome));
  // A certificate that fails verification gives a Network failure, not a Response. The same
  // request succeeding below shows that the missing trust was the cause.
  EXPECT_EQ(std::get<http::Failure>(outcome).kind, http::FailureKind::Network);

  http::HttpClient trusted(trusting(svc));
  auto ok = trusted.send(req);
  ASSERT_TRUE(std::holds_alternative<http::Response>(ok)) << std::get<http::Failure>(ok).message;
  EXPECT_EQ(std::get<http::Response>(ok).status, 200);
}

}  // namespace
