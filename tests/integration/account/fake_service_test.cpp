// The stand-in itself: its default answers follow the service's protocol, and the program
// form can be scripted and inspected over HTTP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "account/json_util.h"
#include "service_fixture.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// child gets the environment of this test process.
extern char** environ;

namespace {

using namespace tavrine;

// Each test gets its own fake service and client from the ServiceTest constructor, so what one
// test stores or revokes there cannot reach the next.
class FakeServiceProtocol : public test::ServiceTest {
 protected:
  // A header list passed here replaces the default one instead of adding to it: {} sends no token,
  // and a caller that needs both a token and a content type has to name both. A transport failure
  // is recorded without ending the test, and the caller then goes on with a default-built
  // Response.
  http::Response call(std::string method, std::string path, std::string body = {},
                      std::vector<http::Header> headers = {{"Authorization", "Bearer test-token"}}) {
    http::Request req;
    req.method = std::move(method);
    req.url = svc_->base_url() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto outcome = client().send(std::move(req));
    EXPECT_TRUE(std::holds_alternative<http::Response>(outcome));
    return std::holds_alternative<http::Response>(outcome) ? std::get<http::Response>(outcome) : http::Response{};
  }
};

TEST_F(FakeServiceProtocol, AnswersLikeTheService) {
  EXPECT_EQ(call("GET", "/session", "", {}).status, 401);
  auto session = call("GET", "/session");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(json::parse(session.body)->at("email"), "user@example.com");

  // Has to run before the PUT: the exact body shows that a dictionary nobody has stored yet comes
  // without updated_at.
  auto never = call("GET", "/dictionary");
  EXPECT_EQ(never.body, R"({"entries":[]})");
  EXPECT_EQ(call("PUT", "/dictionary", R"({"entries":[{"term":"a","enabled":true,"source":"manual"}]})",
                 {{"Authorization", "Bearer test-token"}, {"Content-Type", "application/json"}})
                .status,
            200);
  auto stored = json::parse(call("GET", "/dictionary").body);
  ASSERT_TRUE(stored.ok());
  // The keys are compared in the order of the dump, which is alphabetical, although the PUT sent
  // term first.
  EXPECT_EQ(stored->at("entries").dump(), R"([{"enabled":true,"source":"manual","term":"a"}])");
  EXPECT_TRUE(stored->at("updated_at").is_string());

  EXPECT_EQ(json::parse(call("GET", "/usage").body)->at("total_requests"), 0);
  EXPECT_EQ(json::parse(call("GET", "/subscription").body)->at("source"), "stripe");
  EXPECT_NE(json::parse(call("POST", "/stripe/portal", "{}").body)->at("url").get<std::string>().find("/stripe/portal"),
            std::string::npos);

  auto login = call("GET", "/auth/login?nonce=0123abcd", "", {});
  EXPECT_EQ(login.status, 200);
  // The link sits inside an HTML page, so its ampersands appear as &amp;amp; in the body, while
  // the @ of the email is percent-encoded as %40 for the URL. The nonce from the request comes
  // back unchanged.
  EXPECT_NE(login.body.find("tavrine://callback?nonce=0123abcd&amp;token=test-token&amp;email=user%40example.com"),
            std::string::npos);

  // Signing out revokes the token for the requests that follow, so this step stays at the end.
  EXPECT_EQ(call("DELETE", "/session").status, 200);
  EXPECT_EQ(call("GET", "/session").status, 401);  // revoked
}

TEST_F(FakeServiceProtocol, AnswersThePagesPreflightOnlyForTheirOrigin) {
  for (const char* path : {"/subscription", "/stripe/checkout", "/stripe/portal"}) {
    SCOPED_TRACE(path);
    auto ok = call("OPTIONS", path, "",
                   {{"Origin", "tavrine-asset://localhost"}, {"Access-Control-Request-Method", "POST"},
                    {"Access-Control-Request-Headers", "authorization,content-type"}});
    EXPECT_EQ(ok.status, 204);
    EXPECT_EQ(ok.header("access-control-allow-origin"), "tavrine-asset://localhost");
    EXPECT_NE(ok.header("access-control-allow-headers")->find("authorization"), std::string::npos);
    auto other = call("OPTIONS", path, "", {{"Origin", "https://evil.example"}});
    // Without this header a browser refuses to let the foreign page go on with its request.
    EXPECT_EQ(other.header("access-control-allow-origin"), std::nullopt);
  }
  // A browser checks the origin header on the actual answer too, so passing the preflight alone
  // would not let the page read it.
  auto real = call("GET", "/subscription", "", {{"Authorization", "Bearer test-token"}, {"Origin", "tavrine-asset://localhost"}});
  EXPECT_EQ(real.header("access-control-allow-origin"), "tavrine-asset://localhost");
}

// The program: started as end-to-end tests and manual runs start it.
TEST(FakeServiceProgram, ServesRecordsAndTakesScriptsOverHttp) {
  int out[2];
  // Close-on-exec keeps the child from inheriting both pipe ends. The copy that adddup2 puts on
  // its standard output does not carry the flag and stays open.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Port 0 lets the system choose a free port, which the test then learns from the line the
  // program prints.
  std::vector<std::string> args = {FAKE_SERVICE_EXE, "--port", "0", "--transcript", "hello from the program"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn
  // has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, FAKE_SERVICE_EXE, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Reads byte by byte up to the first newline. As the parent has closed its own write end, a
  // child that dies early gives end of file here instead of a read that blocks for good.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"))) << line;
  const std::string base = m[1];

  auto owned = std::make_unique<http::HttpClient>(test::patient(stt::shared_client_options()));
  auto& client = *owned;
  // std::get throws if the outcome is a Failure, so a transport error ends the test at that call.
  auto send = [&](std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.url = base + path;
    req.body = std::move(body);
    req.headers = {{"Authorization", "Bearer test-token"}};
    return std::get<http::Response>(client.send(std::move(req)));
  };
  http::Request transcribe;
  transcribe.method = "POST";
  transcribe.url = base + "/transcribe";
  transcribe.headers = {{"Authorization", "Bearer test-token"}};
  transcribe.form = {{"language", "en", "", ""}, {"file", "OggS", "audio.ogg", "audio/ogg"}};
  EXPECT_EQ(std::get<http::Response>(client.send(transcribe)).body, "hello from the program");

  // With once set, the scripted 403 serves a single request, and the next one gets the default 200
  // again.
  EXPECT_EQ(send("POST", "/_fake/script", R"({"method":"POST","path":"/transcribe","status":403,"body":"{\"code\":\"X\"}","once":true})").status, 200);
  EXPECT_EQ(std::get<http::Response>(client.send(transcribe)).status, 403);
  EXPECT_EQ(std::get<http::Response>(client.send(transcribe)).status, 200);

  auto recorded = json::parse(send("GET", "/_fake/requests").body);
  ASSERT_TRUE(recorded.ok());
  // Three uploads are recorded: the first, the 403 and the one after it. The calls to /_fake/ are
  // left out of the list.
  ASSERT_EQ(recorded->size(), 3u);
  EXPECT_EQ((*recorded)[0]["parts"][1]["filename"], "audio.ogg");
  EXPECT_EQ((*recorded)[0]["headers"]["authorization"], "Bearer test-token");

  owned.reset();  // closes the pooled connection the server would otherwise wait out
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by the signal itself, so this passes only if the
  // program handles SIGTERM and exits with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
