/*
 * Checks how a recording becomes a transcript or a single error text, by running the transcription
 * call against a scripted fake service. The fixture supplies the session store, the settings and
 * the client; a test changes these, calls transcribe, and then looks at the result, the captured
 * log, the stored session and the requests the service recorded. The table tests call restart for
 * each case, since a case may replace the client, stop the service or lose the session. restart
 * also sets the server address again, so a test that alters the address does so afterwards.
 */
#include "account/stt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/dictionary.h"
#include "service_fixture.h"

namespace {

using namespace tavrine;
using log::Level;
using test::reply;
using test::Wire;

// Ten seconds of Opus at 24 kbit/s is about 30 kB; the bytes need not be a real stream.
std::string recording() {
  // The length is given because the literal holds a NUL, which would otherwise cut the string
  // after "OggS".
  std::string audio("OggS\0\x02", 6);
  // Pads to exactly 30000 bytes: 24000 bits a second for 10 seconds, divided by 8. A log text
  // checked further down contains this number, so the two must change together.
  audio.resize(30000, '\xA5');
  return audio;
}

class Transcription : public test::ServiceTest {
 protected:
  // Reads config_ and client() at the time of the call, so whatever restart or arrange has
  // replaced before is what gets used. The length in seconds is passed separately and need not
  // match the audio bytes.
  Result<stt::Transcript> transcribe(double seconds = 10.0, std::string audio = recording()) {
    return stt::transcribe_precompressed(std::move(audio), seconds, config_, client());
  }
};

// Replaces the headers the reply already had instead of adding to them.
fake::Reply with_headers(fake::Reply r, std::vector<std::pair<std::string, std::string>> headers) {
  r.headers = std::move(headers);
  return r;
}

TEST_F(Transcription, TurnsEveryAnswerIntoTheTextOrOneErrorText) {
  struct Case {
    const char* name;
    Wire wire;
    fake::Reply answer;
    // A value here means that the case must succeed, and then error is not looked at. An empty
    // string is a successful empty transcript, unlike nullopt.
    std::optional<std::string> text;  // success
    // A trailing * asks for a match of the beginning only. A case without text needs a non-empty
    // error, because the check below looks at its last character.
    std::string error;                // failure
    std::string diagnostics;          // JSON of the diagnostics on success
    std::string log;                  // an error or info record that must be there ("" for none expected)
    bool signed_out;
  };
  // White space is cut from the end of a transcript but kept at its start. Bytes that are not
  // UTF-8 become U+FFFD. An HTML page is recognised by its content type in any capitals, or by how
  // the body begins after a byte order mark and white space, so a tag in the middle of a sentence
  // stays text. Header values that do not fit, such as a latency of 1.5, are dropped without
  // failing the transcription.
  const Case cases[] = {
      {"2xx with both headers", Wire::Scripted,
       with_headers(reply(200, "  two spaces first\n\t ", "text/plain"), {{"x-stt-model", "scribe-v1"}, {"x-stt-latency-ms", "412"}}),
       "  two spaces first", "", R"({"stt_model":"scribe-v1","stt_latency_ms":412})",
       "STT diagnostics: model=scribe-v1 latency=412ms", false},
      {"2xx without headers", Wire::Scripted, reply(200, "hello", "text/plain"), "hello", "", "{}", "", false},
      {"2xx latency only", Wire::Scripted, with_headers(reply(200, "x", "text/plain"), {{"x-stt-latency-ms", "9"}}), "x",
       "", R"({"stt_latency_ms":9})", "", false},
      {"2xx unusable header values", Wire::Scripted,
       with_headers(reply(200, "x", "text/plain"), {{"x-stt-model", "mod\xC3\xA9l"}, {"x-stt-latency-ms", "1.5"}}), "x",
       "", "{}", "", false},
      {"2xx empty transcript", Wire::Scripted, reply(200, "", "text/plain"), "", "", "{}", "", false},
      {"2xx body not UTF-8", Wire::Scripted, reply(200, "caf\xE9", "text/plain"), "caf\xEF\xBF\xBD", "", "{}", "", false},
      {"2xx stalled body", Wire::Scripted,
       with_headers(test::stalled_body(200, "a transcript that never ends", 5), {{"x-stt-model", "m"}}), std::nullopt,
       "Response read error: Operation timed out*", "", "STT diagnostics: model=m latency=0ms", false},
      {"2xx HTML page (a captive portal)", Wire::Scripted,
       reply(200, "<!DOCTYPE html><html><body>Sign in to the hotel Wi-Fi</body></html>", "text/html; charset=utf-8"),
       std::nullopt, "err:error.server_error|200", "", "Worker answered 200 with an HTML page", false},
      {"2xx XHTML page", Wire::Scripted, reply(203, "<?xml version=\"1.0\"?><html/>", "Application/XHTML+XML"),
       std::nullopt, "err:error.server_error|203", "", "", false},
      {"2xx HTML page labelled as text", Wire::Scripted,
       reply(200, "\xEF\xBB\xBF \r\n<HTML><head><title>Proxy error</title></head></html>", "text/plain"), std::nullopt,
       "err:error.server_error|200", "", "", false},
      {"2xx text that mentions a tag", Wire::Scripted, reply(200, "write <html> first", "text/plain"),
       "write <html> first", "", "{}", "", false},
      {"401", Wire::Scripted, reply(401, R"({"message":"expired"})"), std::nullopt, "err:error.session_expired", "", "",
       true},
      {"403 with a code", Wire::Scripted, reply(403, R"({"code":"DAILY_LIMIT_REACHED","message":"limit"})"),
       std::nullopt, "blocked:DAILY_LIMIT_REACHED", "", "", false},
      {"403 with an empty code", Wire::Scripted, reply(403, R"({"code":""})"), std::nullopt, "blocked:", "", "", false},
      {"403 with a numeric code", Wire::Scripted, reply(403, R"({"code":429})"), std::nullopt, "blocked:UNKNOWN", "", "",
       false},
      {"403 not JSON", Wire::Scripted, reply(403, "Forbidden", "text/plain"), std::nullopt, "blocked:UNKNOWN", "", "",
       false},
      {"403 duplicate code: the last wins", Wire::Scripted, reply(403, R"({"code":"A","code":"B"})"), std::nullopt,
       "blocked:B", "", "", false},
      {"5xx with a JSON message", Wire::Scripted, reply(503, R"({"message":"  Overloaded, retry soon \n"})"),
       std::nullopt, "Overloaded, retry soon", "", "", false},
      {"5xx not JSON", Wire::Scripted, reply(500, "<h1>Internal</h1>", "text/html"), std::nullopt,
       "Worker API error (500): <h1>Internal</h1>", "", "", false},
      {"422 blank message", Wire::Scripted, reply(422, R"({"message":"  "})"), std::nullopt,
       R"(Worker API error (422): {"message":"  "})", "", "", false},
      {"5xx message of the wrong type", Wire::Scripted, reply(500, R"({"message":7})"), std::nullopt,
       R"(Worker API error (500): {"message":7})", "", "", false},
      {"5xx stalled body", Wire::Scripted, test::stalled_body(500, R"({"message":"never"})", 3), std::nullopt,
       "Worker API error (500): ", "", "", false},
      {"stalled head", Wire::StalledHead, {}, std::nullopt, "err:error.timeout", "",
       "Worker STT timed out (64s): Operation timed out", false},
      {"unreachable port", Wire::Unreachable, {}, std::nullopt, "err:error.network", "", "Worker request error: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new service with an empty request list and a client with normal time-outs.
    // Signing in comes again too, because the 401 case removes the session.
    restart();
    sign_in("tok-t");
    // Must follow restart, which would undo it: arrange may swap in a client with short time-outs
    // or stop the service.
    arrange(c.wire, "POST", "/transcribe", c.answer);
    // Created after the setup and anew for each case, so records of an earlier case cannot satisfy
    // a check.
    log::ScopedCapture cap;

    auto result = transcribe(10.0);
    if (c.text) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->text, *c.text);
      EXPECT_EQ(json::dump(stt::to_json(result->diagnostics)), c.diagnostics);
      // The diagnostics record depends on the model header: a latency alone is returned in the
      // result but not logged, while a model alone is logged with a latency of 0ms.
      if (c.log.empty()) {
        EXPECT_FALSE(cap.contains("STT diagnostics"));
      }
    } else {
      ASSERT_FALSE(result.ok());
      if (c.error.back() == '*') {
        EXPECT_EQ(result.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << result.error();
      } else {
        EXPECT_EQ(result.error(), c.error);
      }
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(cap.contains(c.log));
    }
    // Token and email go together, and 401 is the one answer in the table that removes them; a 403
    // or a time-out leaves the user signed in.
    EXPECT_EQ(session::load_token().has_value(), !c.signed_out);
    EXPECT_EQ(session::load_email().has_value(), !c.signed_out);
    if (c.wire != Wire::Unreachable) {
      // Holds for the failing cases as well: neither an error status nor a time-out makes the
      // client upload the recording again.
      EXPECT_EQ(svc_->requests().size(), 1u);
    }
  }
}

// A kept-alive connection that dies once the recording went out: curl would send the same
// recording again on a new connection (and the user would pay twice). It must stay one
// request and end as a network error.
TEST_F(Transcription, AConnectionDyingAfterTheUploadNeverSendsItAgain) {
  sign_in();
  fake::Reply dropped = reply(200, "second answer", "text/plain");
  dropped.drop_reused = true;
  svc_->script("POST", "/transcribe", dropped);
  // A probe first, so that the transcription goes over a pooled connection.
  http::Request warm;
  // Sent without a token, since any complete answer leaves a connection in the pool.
  warm.url = svc_->base_url() + "/session";
  ASSERT_TRUE(std::holds_alternative<http::Response>(client().send(warm)));

  log::ScopedCapture cap;
  auto result = transcribe();
  ASSERT_FALSE(result.ok()) << result->text;
  EXPECT_EQ(result.error(), "err:error.network");
  EXPECT_TRUE(cap.contains(Level::Error, "Worker request error: "));
  EXPECT_EQ(svc_->requests("POST", "/transcribe").size(), 1u);
  EXPECT_EQ(svc_->requests("GET", "/session").size(), 1u);
}

TEST_F(Transcription, SendsTheFormTheServiceExpects) {
  struct Case {
    const char* name;
    std::vector<DictionaryEntry> dictionary;
    std::string model, language;
    double seconds;
    // The parts in the order they must be sent, with language first; the file goes between it and
    // the others.
    std::vector<std::pair<std::string, std::string>> text_parts;  // besides the file, in order
  };
  // The long-form model is chosen from 60.0 seconds on, while 59.9 sends no model part at all. The
  // prompt joins the enabled terms with a comma and a space, leaves out the disabled "off", and is
  // missing when no term is left.
  const Case cases[] = {
      {"no prompt, no model", {}, "", "en", 2.0, {{"language", "en"}}},
      {"prompt from the enabled terms", {{"Kubernetes", true, "manual"}, {"off", false, "manual"}, {"かたかな", true, "synced"}},
       "", "ja", 2.0, {{"language", "ja"}, {"prompt", "Kubernetes, かたかな"}}},
      {"auto picks the long-form model", {}, "auto", "de", 60.0, {{"language", "de"}, {"model", "mai-transcribe-1.5"}}},
      {"auto on a short recording names none", {}, "auto", "de", 59.9, {{"language", "de"}}},
      {"fixed model with a prompt", {{"term", true, "manual"}}, "mai-transcribe-1.5", "hr", 3.0,
       {{"language", "hr"}, {"prompt", "term"}, {"model", "mai-transcribe-1.5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Extra slashes at the end of the address must not reach the path, which is checked below as
    // plain "/transcribe".
    config_.api.server_url += "//";
    config_.api.model = c.model;
    config_.behavior.language = c.language;
    sign_in("test-token");
    // Saved for every case, even when empty, so that the terms of the case before do not end up in
    // this prompt.
    dictionary::save_dictionary(Dictionary{c.dictionary});

    auto result = transcribe(c.seconds);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, "hello world");
    EXPECT_EQ(result->diagnostics.stt_model, "fake-stt-1");

    auto got = svc_->requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/transcribe");
    EXPECT_EQ(got[0].header("authorization"), "Bearer test-token");
    EXPECT_EQ(got[0].header("user-agent"), http::user_agent());
    ASSERT_EQ(got[0].parts.size(), c.text_parts.size() + 1);
    EXPECT_EQ(got[0].parts[0].name, "language");
    EXPECT_EQ(got[0].parts[0].content, c.language);
    EXPECT_EQ(got[0].parts[1].name, "file");
    EXPECT_EQ(got[0].parts[1].filename, "audio.ogg");
    EXPECT_EQ(got[0].parts[1].content_type, "audio/ogg");
    EXPECT_EQ(got[0].parts[1].content, recording());
    // Starts at 1 because language was checked above. The file takes index 1 of the parts, so each
    // later text part sits one place further on: text_parts[1] is parts[2].
    for (std::size_t i = 1; i < c.text_parts.size(); ++i) {
      EXPECT_EQ(got[0].parts[i + 1].name, c.text_parts[i].first);
      EXPECT_EQ(got[0].parts[i + 1].content, c.text_parts[i].second);
    }
  }
}

// Walks through the checks in their order: empty audio, length, token, server address, scheme.
// Each step repairs just what stopped the one before, so a changed order of checks would show up
// as a different error.
TEST_F(Transcription, LocalChecksComeBeforeAnyRequest) {
  log::ScopedCapture cap;
  auto empty = transcribe(5.0, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "");
  // Empty audio returns before anything is logged, unlike the short recording below, which leaves
  // a record.
  EXPECT_TRUE(cap.records().empty());

  auto short_one = transcribe(0.2);  // no token needed for this
  ASSERT_TRUE(short_one.ok());
  EXPECT_EQ(short_one->text, "");
  EXPECT_EQ(short_one->diagnostics, stt::SttDiagnostics{});
  EXPECT_TRUE(cap.contains(Level::Info, "Audio too short (0.2s), skipping STT"));

  auto no_token = transcribe(2.0);
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error(), "err:dashboard.account.please_log_in");
  EXPECT_TRUE(cap.contains(Level::Info, "Pre-compressed OGG Opus: 30000 bytes, 2.0s"));
  // The size is logged before the token is looked up, and the record about the proxy would come
  // after it, so its absence shows where the call stopped.
  EXPECT_FALSE(cap.contains("STT via Worker proxy"));

  sign_in();
  config_.api.server_url.clear();
  auto no_server = transcribe(2.0);
  ASSERT_FALSE(no_server.ok());
  EXPECT_EQ(no_server.error(), "server_url not configured");

  config_.api.server_url = fmt::format("127.0.0.1:{}", svc_->port());
  auto no_scheme = transcribe(2.0);
  ASSERT_FALSE(no_scheme.ok());
  EXPECT_EQ(no_scheme.error().rfind(fmt::format("\"127.0.0.1:{}/transcribe\" has no scheme", svc_->port()), 0), 0u)
      << no_scheme.error();
  // Covers all five calls above: none of them got as far as the service.
  EXPECT_TRUE(svc_->requests().empty());
}

TEST_F(Transcription, RequestTimeOutGrowsWithTheRecording) {
  std::vector<http::Millis> asked;
  auto options = stt::shared_client_options();
  // Notes the nominal time-out and returns it unchanged, so the requests run with their real
  // limits. asked is captured by reference and declared before the client, so it outlives it.
  options.scale_timeout = [&](http::Millis nominal) {
    asked.push_back(nominal);
    return nominal;
  };
  http::HttpClient client(options);
  sign_in();
  for (double seconds : {2.0, 90.0, 180.0}) ASSERT_TRUE(stt::transcribe_precompressed(recording(), seconds, config_, client).ok());
  // The values fit 60 seconds plus a third of the recording, rounded up to whole seconds: 2 s
  // gives 60.67 and so 61, 90 s gives 90, 180 s gives 120. The 64s in the time-out message for a
  // 10 second recording follows the same rule. Comparing the whole list also shows that each
  // transcription asks once.
  EXPECT_EQ(asked, (std::vector<http::Millis>{std::chrono::seconds(61), std::chrono::seconds(90), std::chrono::seconds(120)}));
}

}  // namespace
