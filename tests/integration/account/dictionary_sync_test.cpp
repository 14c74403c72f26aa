/*
 * Exercises the dictionary push and pull against a scripted HTTP service, with real settings,
 * session and dictionary files. A push sends the whole local list; a pull replaces the local list
 * with the service's, or pushes the local one if the service never stored any. The server address
 * comes from the settings file, so that file must be rewritten after each restart. The dictionary
 * file belongs to the signed-in account, so tests sign in before they store or look up its path.
 * The later tests hold an answer back to overlap a sync with a new sign-in or a second push.
 */
#include "account/dictionary_sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "service_fixture.h"
#include "support/manual_spawner.h"

namespace {

using namespace tavrine;
using log::Level;
using test::reply;
using test::Wire;

class DictionarySync : public test::ServiceTest {
 protected:
  DictionarySync() {
    // The sync reads the settings file itself.
    write_settings(svc_->base_url() + "///");
  }

  void write_settings(const std::string& server_url) {
    std::filesystem::create_directories(home_ / "tavrine");
    test::write_all(home_ / "tavrine" / "config.toml", "[api]\nserver_url = \"" + server_url + "\"\n\n[behavior]\nlanguage = \"en\"\n");
  }

  // The restart comes first, so that the address written to the settings is the one of the service
  // now in use.
  void restart_service() {
    restart();
    write_settings(svc_->base_url() + "/");
  }

  void unreachable() {
    make_unreachable();
    write_settings(svc_->base_url());
  }

  // Both branches start from the sync's own client options, so whatever those set is tested too.
  // The stalled rows can end only through a time limit, which is why they get different options
  // from the rest.
  http::ClientOptions options() const {
    return stalls_ ? test::fast(dictionary::sync_client_options()) : test::patient(dictionary::sync_client_options());
  }
  void push() { dictionary::push_to_server(options()); }

  // Looks only at lines from the dictionary module, so logging by other modules does not disturb
  // the check.
  static bool logged_nothing(const log::ScopedCapture& cap) {
    for (const auto& r : cap.records())
      if (r.target == "tavrine_lib::dictionary") return false;
    return true;
  }
  void pull() { dictionary::pull_from_server(options()); }

  std::vector<DictionaryEntry> local() const { return dictionary::load_dictionary().entries; }
  // Writes to the current account's file and sends nothing by itself, so the request counts in the
  // tests come from push and pull alone.
  void store(std::vector<DictionaryEntry> entries) { dictionary::save_dictionary(Dictionary{std::move(entries)}); }
};

TEST_F(DictionarySync, PushSendsTheWholeListAndLogsEveryAnswer) {
  struct Case {
    const char* name;
    Wire wire;
    fake::Reply answer;
    Level level;
    std::string log;
    bool signed_out;
  };
  const Case cases[] = {
      {"2xx", Wire::Scripted, reply(200, R"({"ok":true})"), Level::Info, "Dictionary sync: pushed 3 entries to server", false},
      {"2xx without a body", Wire::Scripted, reply(204), Level::Info, "Dictionary sync: pushed 3 entries to server", false},
      {"2xx stalled body is not read", Wire::Scripted, test::stalled_body(200, "{\"ok\":true}", 2), Level::Info,
       "Dictionary sync: pushed 3 entries to server", false},
      {"401", Wire::Scripted, reply(401), Level::Warn, "Dictionary sync: 401 on push, clearing local token", true},
      {"403 with a code", Wire::Scripted, reply(403, R"({"code":"DAILY_LIMIT_REACHED"})"), Level::Warn,
       "Dictionary sync: push failed with status 403 Forbidden", false},
      {"5xx with a JSON message", Wire::Scripted, reply(500, R"({"message":"down"})"), Level::Warn,
       "Dictionary sync: push failed with status 500 Internal Server Error", false},
      {"stalled head", Wire::StalledHead, {}, Level::Warn, "Dictionary sync: push request failed: Operation timed out", false},
      {"unreachable port", Wire::Unreachable, {}, Level::Warn, "Dictionary sync: push request failed: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_service();
    sign_in("tok-p");
    // The three entries cover what a push must carry unchanged: a disabled entry is sent along,
    // not left out, and the quotes in the last term have to be escaped in the JSON.
    store({{"Kubernetes", true, "manual"}, {"off", false, "synced"}, {"say \"hi\"", true, "x"}});
    if (c.wire == Wire::Unreachable) unreachable();
    else arrange(c.wire, "PUT", "/dictionary", c.answer);
    log::ScopedCapture cap;

    push();
    EXPECT_TRUE(cap.contains(c.level, c.log));
    EXPECT_EQ(session::load_token().has_value(), !c.signed_out);
    if (c.wire == Wire::Unreachable) continue;
    auto got = svc_->requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].path, "/dictionary");
    EXPECT_EQ(got[0].header("authorization"), "Bearer tok-p");
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    // The sync names no client program: a User-Agent header must be absent altogether, not merely
    // empty.
    EXPECT_EQ(got[0].header("user-agent"), std::nullopt);
    EXPECT_EQ(got[0].body,
              R"({"entries":[{"enabled":true,"source":"manual","term":"Kubernetes"},)"
              R"({"enabled":false,"source":"synced","term":"off"},{"enabled":true,"source":"x","term":"say \"hi\""}]})");
  }
}

TEST_F(DictionarySync, PushSendsNothingWithoutTokenOrReadableFile) {
  log::ScopedCapture cap;
  push();
  EXPECT_TRUE(svc_->requests().empty());
  // Not being signed in is a normal state, so the push stays silent.
  EXPECT_TRUE(logged_nothing(cap));

  sign_in();
  push();  // no file yet: an empty list
  ASSERT_EQ(svc_->requests().size(), 1u);
  EXPECT_EQ(svc_->requests()[0].body, R"({"entries":[]})");

  // A missing file counts as an empty list, but a damaged one must not: pushing an empty list for
  // it would replace the service's copy. The request count therefore stays at one.
  test::write_all(dictionary::dictionary_path(), "not [ toml");
  push();
  EXPECT_EQ(svc_->requests().size(), 1u);
  EXPECT_TRUE(cap.contains(Level::Warn, "is unreadable"));
}

// An empty list from the service is ambiguous, and updated_at settles it. A text value means the
// user stored an empty list, so the local one is emptied too. Anything else, such as the number 5
// or no key at all, means nothing was ever stored, and the local list is sent up instead.
TEST_F(DictionarySync, PullStoresTheServiceListOrSeedsIt) {
  struct Case {
    const char* name;
    Wire wire;
    fake::Reply answer;
    std::vector<DictionaryEntry> after;  // the local list afterwards
    Level level;
    std::string log;  // empty: nothing may be logged
    bool seeded;
    bool signed_out;
  };
  const std::vector<DictionaryEntry> mine = {{"mine", true, "manual"}};
  // In the first row six items become three: 7, the item without a term and the one whose term is
  // 3 are skipped. For the rest, a missing or mistyped enabled becomes true and source becomes
  // "synced", and the second "A" is kept. A repeated key is accepted here, unlike in the session
  // probe, and the last one wins.
  const Case cases[] = {
      {"2xx list", Wire::Scripted,
       reply(200, R"({"entries":[{"term":"A","enabled":false,"source":"web"},{"term":"b"},7,{"enabled":true},)"
                  R"({"term":3},{"term":"A","enabled":"yes","source":null}],"updated_at":"2025-01-01"})"),
       {{"A", false, "web"}, {"b", true, "synced"}, {"A", true, "synced"}}, Level::Info,
       "Dictionary sync: pulled 3 entries from server", false, false},
      {"2xx stored empty list", Wire::Scripted, reply(200, R"({"entries":[],"updated_at":"2025-01-01"})"), {},
       Level::Info, "Dictionary sync: pulled 0 entries from server", false, false},
      {"2xx never stored", Wire::Scripted, reply(200, R"({"entries":[],"updated_at":5})"), mine, Level::Info,
       "Dictionary sync: server empty, seeding with local dictionary", true, false},
      {"2xx duplicate keys: the last wins", Wire::Scripted,
       reply(200, R"({"entries":[{"term":"first"}],"entries":[{"term":"second"}],"updated_at":"x"})"),
       {{"second", true, "synced"}}, Level::Info, "Dictionary sync: pulled 1 entries from server", false, false},
      {"2xx without entries", Wire::Scripted, reply(200, R"({"items":[]})"), mine, Level::Info, "", false, false},
      {"2xx entries of the wrong type", Wire::Scripted, reply(200, R"({"entries":{"term":"a"}})"), mine, Level::Info,
       "", false, false},
      {"2xx not JSON", Wire::Scripted, reply(200, "<html>", "text/html"), mine, Level::Warn,
       "Dictionary sync: failed to parse response: ", false, false},
      {"2xx stalled body", Wire::Scripted, test::stalled_body(200, R"({"entries":[]})", 3), mine, Level::Warn,
       "Dictionary sync: failed to parse response: Operation timed out", false, false},
      {"401", Wire::Scripted, reply(401), mine, Level::Warn, "Dictionary sync: 401 from server, clearing local token",
       false, true},
      {"403 with a code", Wire::Scripted, reply(403, R"({"code":"X"})"), mine, Level::Warn,
       "Dictionary sync: pull failed with status 403 Forbidden", false, false},
      {"5xx with a JSON message", Wire::Scripted, reply(503, R"({"message":"later"})"), mine, Level::Warn,
       "Dictionary sync: pull failed with status 503 Service Unavailable", false, false},
      {"stalled head", Wire::StalledHead, {}, mine, Level::Warn, "Dictionary sync: pull request failed: Operation timed out",
       false, false},
      {"unreachable port", Wire::Unreachable, {}, mine, Level::Warn, "Dictionary sync: pull request failed: ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_service();
    sign_in("tok-q", "q@example.com");
    // Taken while the account is signed in, because the path follows the session and the 401 row
    // ends it.
    const auto file = dictionary::dictionary_path();
    store(mine);
    // Scripted for every row, so an unwanted seed would succeed and show up as a second request.
    svc_->script("PUT", "/dictionary", reply(200));
    if (c.wire == Wire::Unreachable) unreachable();
    else arrange(c.wire, "GET", "/dictionary", c.answer);
    log::ScopedCapture cap;

    pull();
    EXPECT_EQ(dictionary::read_dictionary_file(file).dictionary.entries, c.after);
    if (c.log.empty()) {
      EXPECT_TRUE(logged_nothing(cap));
    } else {
      EXPECT_TRUE(cap.contains(c.level, c.log));
    }
    EXPECT_EQ(session::load_token().has_value(), !c.signed_out);
    if (c.wire == Wire::Unreachable) continue;
    auto got = svc_->requests();
    ASSERT_EQ(got.size(), c.seeded ? 2u : 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].path, "/dictionary");
    EXPECT_EQ(got[0].header("authorization"), "Bearer tok-q");
    if (c.seeded) {
      EXPECT_EQ(got[1].method, "PUT");
      EXPECT_EQ(got[1].body, R"({"entries":[{"enabled":true,"source":"manual","term":"mine"}]})");
      EXPECT_TRUE(cap.contains(Level::Info, "Dictionary sync: pushed 1 entries to server"));
    }
  }
}

// Unreadable settings leave the user's server unknown; the defaults name another one, which
// must not receive the token.
TEST_F(DictionarySync, SendsNothingWhenTheSettingsCannotBeRead) {
  // Three ways to be unreadable: broken TOML, a wrong type in a section the sync has no use for,
  // and a byte that is not valid UTF-8. Each must stop the sync, even where the address itself
  // could be made out.
  const char* unreadable[] = {"[api\nserver_url = \"http://127.0.0.1:1\"\n", "[behavior]\nmute_on_recording = \"yes\"\n",
                              "[api]\nserver_url = \"caf\xE9\"\n"};
  sign_in();
  store({{"term", true, "manual"}});
  for (const char* text : unreadable) {
    SCOPED_TRACE(text);
    test::write_all(home_ / "tavrine" / "config.toml", text);
    for (bool pulling : {true, false}) {
      // A new capture for each direction, so the warning from the pull cannot stand in for the one
      // from the push.
      log::ScopedCapture cap;
      pulling ? pull() : push();
      EXPECT_TRUE(cap.contains(Level::Warn, "Dictionary sync: settings unreadable, server unknown; skipping"));
      // The fake service sees only what is sent to itself. A failed attempt at another address,
      // such as the one in the first text, would show up only as this log line.
      EXPECT_FALSE(cap.contains("request failed"));  // nothing was sent anywhere
    }
    EXPECT_TRUE(svc_->requests().empty());
    EXPECT_TRUE(session::load_token().has_value());
  }
}

TEST_F(DictionarySync, PullAfterARejectedTokenSkipsQuietly) {
  sign_in();
  svc_->script("GET", "/dictionary", reply(401));
  pull();
  log::ScopedCapture cap;
  pull();
  EXPECT_TRUE(cap.contains(Level::Debug, "Dictionary sync: no token, skipping pull"));
  EXPECT_EQ(svc_->requests().size(), 1u);
}

TEST_F(DictionarySync, PullKeepsAnUnreadableLocalFileBeforeReplacingIt) {
  sign_in();
  const auto path = dictionary::dictionary_path();
  // This is well-formed TOML, yet it counts as unreadable because the entry has only a term. The
  // local file gets no defaults for missing keys, unlike entries from the service.
  test::write_all(path, "[[entries]]\nterm = \"typed by hand\"\n");
  svc_->script("GET", "/dictionary", reply(200, R"({"entries":[{"term":"x"}],"updated_at":"t"})"));
  pull();
  EXPECT_EQ(local(), (std::vector<DictionaryEntry>{{"x", true, "synced"}}));
  EXPECT_EQ(test::read_all(path.string() + ".unreadable"), "[[entries]]\nterm = \"typed by hand\"\n");
}

TEST_F(DictionarySync, EveryUnreadableLocalFileAPullReplacesIsKept) {
  sign_in();
  const auto path = dictionary::dictionary_path();
  const std::string damaged[] = {"[[entries]]\nterm = \"first\"\n", "[[entries]]\nterm = \"second\"\n"};
  // Each pull leaves a good file behind, so the file is damaged again before the next one. The
  // second copy must take a new name, ending in .2, or it would overwrite the first and lose that
  // text.
  for (const auto& text : damaged) {
    test::write_all(path, text);
    svc_->script("GET", "/dictionary", reply(200, R"({"entries":[{"term":"x"}],"updated_at":"t"})"));
    pull();
  }
  EXPECT_EQ(test::read_all(path.string() + ".unreadable"), damaged[0]);
  EXPECT_EQ(test::read_all(path.string() + ".unreadable.2"), damaged[1]);
  EXPECT_EQ(local(), (std::vector<DictionaryEntry>{{"x", true, "synced"}}));
}

// A sign-in while the pull waits for its answer: the first account's list goes to the first
// account's file, and a 401 about the old token leaves the new session alone.
TEST_F(DictionarySync, APullWritesOnlyTheFileAndSessionItStartedWith) {
  for (bool rejected : {false, true}) {
    SCOPED_TRACE(rejected ? "401" : "list");
    restart_service();
    sign_in("tok-a", "a@example.com");
    // Remembered before the account changes, since dictionary_path() will name the second
    // account's file afterwards.
    const auto file_a = dictionary::dictionary_path();
    fake::Reply answer = rejected ? reply(401) : reply(200, R"({"entries":[{"term":"from A"}],"updated_at":"t"})");
    answer.hold = true;
    svc_->script("GET", "/dictionary", answer);

    std::thread puller([&] { pull(); });
    // The pull has now sent its request as the first account. Only then may the session change, or
    // the pull might start with tok-b and there would be nothing to tell apart.
    ASSERT_TRUE(svc_->wait_for_requests(1));
    sign_in("tok-b", "b@example.com");
    store({{"B's own", true, "manual"}});
    svc_->open_gate();
    puller.join();

    EXPECT_EQ(local(), (std::vector<DictionaryEntry>{{"B's own", true, "manual"}}));
    EXPECT_EQ(session::load_token(), "tok-b");
    if (!rejected) {
      EXPECT_EQ(dictionary::read_dictionary_file(file_a).dictionary.entries,
                (std::vector<DictionaryEntry>{{"from A", true, "synced"}}));
    }
  }
}

// A push that finds another one running leaves a mark and returns, and the running one goes round
// once more. Marks do not add up: three pushes in total make two requests, the second with the
// list as it stands by then.
TEST_F(DictionarySync, APushArrivingDuringAnotherRunsOnceAfterItInsteadOfBeingDropped) {
  sign_in();
  store({{"first", true, "manual"}});
  fake::Reply slow = reply(200, R"({"ok":true})");
  slow.hold = true;
  svc_->script("PUT", "/dictionary", slow);

  std::thread running([&] { push(); });
  ASSERT_TRUE(svc_->wait_for_requests(1));
  // Two more edits while the first push is on the wire: both return at once.
  test::ManualSpawner spawner;
  dictionary::add_entry("second", "manual", spawner);
  dictionary::add_entry("third", "manual", spawner);
  EXPECT_EQ(spawner.count(), 2u);
  // Runs both waiting pushes on this thread while the first answer is still held. If either waited
  // for the first push to finish, the test would hang, because the gate opens only after this
  // line.
  spawner.run_all();
  svc_->open_gate();
  // The follow-up request is made by the first push itself, so joining its thread is enough to
  // have both requests recorded.
  running.join();

  auto puts = svc_->requests("PUT", "/dictionary");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, R"({"entries":[{"enabled":true,"source":"manual","term":"first"}]})");
  EXPECT_EQ(puts[1].body,
            R"({"entries":[{"enabled":true,"source":"manual","term":"first"},)"
            R"({"enabled":true,"source":"manual","term":"second"},{"enabled":true,"source":"manual","term":"third"}]})");
  EXPECT_EQ(svc_->max_in_flight("PUT", "/dictionary"), 1);

  // Nothing is left pending: the next push runs at once.
  push();
  // Two requests from before plus this one. A mark left behind would produce a fourth.
  EXPECT_EQ(svc_->requests("PUT", "/dictionary").size(), 3u);
}

// The answer has no updated_at, so the pull seeds the service. That push must carry the token the
// pull began with, and its own 401 ends the session just as one on the pull would.
TEST_F(DictionarySync, SeedingUsesThePullsOwnSessionAndSignsOutOnA401) {
  sign_in("tok-s");
  store({{"seed me", true, "manual"}});
  svc_->script("GET", "/dictionary", reply(200, R"({"entries":[]})"));
  svc_->script("PUT", "/dictionary", reply(401));
  log::ScopedCapture cap;
  pull();
  EXPECT_TRUE(cap.contains(Level::Warn, "Dictionary sync: 401 on push, clearing local token"));
  EXPECT_FALSE(session::load_token().has_value());
  auto puts = svc_->requests("PUT", "/dictionary");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("authorization"), "Bearer tok-s");
}

}  // namespace
