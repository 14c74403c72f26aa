/*
 * Exercises browser sign-in: making a nonce, opening the login page with it, and judging the nonce
 * that a callback brings back. The pending nonce is process-wide state in PENDING_LOGIN_NONCE, so
 * the Auth fixture clears it before and after a test. A fake opener collects the addresses where
 * only the address matters, while RealOpener puts a recording script on PATH to check the actual
 * process launch. Random sources are passed in where an exact nonce or a failure is needed.
 */
#include "account/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <variant>

#include "base/log.h"
#include "support/fake_url_opener.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;
using auth::CallbackNonceVerdict;
using log::Level;
using V = CallbackNonceVerdict;

// Hands out the given bytes, as a random source would.
auth::RandomSource bytes_source(std::vector<std::uint8_t> bytes) {
  // The bytes are captured by value because the returned source outlives this call. They repeat
  // until the buffer is full, so {0x01, 0x0a, 0x0f, 0x10} yields "010a0f10" four times for sixteen
  // bytes. The list must not be empty, since the index is taken modulo its size.
  return [bytes](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
    return true;
  };
}
bool failing_source(std::span<std::uint8_t>) { return false; }

class Auth : public testing::Test {
 protected:
  Auth() { auth::PENDING_LOGIN_NONCE.set(std::nullopt); }
  ~Auth() override { auth::PENDING_LOGIN_NONCE.set(std::nullopt); }
  // Starts a sign-in and answers the nonce it sent to the browser.
  std::string start() {
    test::FakeUrlOpener opener;
    EXPECT_TRUE(auth::start_login("https://svc.test", opener).ok());
    EXPECT_EQ(opener.urls.size(), 1u);
    // Cutting at the first '=' works because the nonce is the sole query parameter and the address
    // before it holds no '='. With no address recorded the expectation above has already failed,
    // and the empty answer avoids indexing an empty vector.
    return opener.urls.empty() ? "" : opener.urls[0].substr(opener.urls[0].find('=') + 1);
  }
};

TEST_F(Auth, NonceIsSixteenBytesInLowercaseHexWithLeadingZeros) {
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* nonce;
  } cases[] = {
      {{0x00}, "00000000000000000000000000000000"},
      {{0x01, 0x0a, 0x0f, 0x10}, "010a0f10010a0f10010a0f10010a0f10"},
      {{0xab, 0xff, 0x7c, 0x05}, "abff7c05abff7c05abff7c05abff7c05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    auto nonce = auth::generate_login_nonce(bytes_source(c.bytes));
    ASSERT_TRUE(nonce.ok());
    EXPECT_EQ(*nonce, c.nonce);
  }
  EXPECT_FALSE(auth::generate_login_nonce(failing_source).ok());

  auto a = auth::generate_login_nonce();
  auto b = auth::generate_login_nonce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal draws of 128 random bits are practically impossible, so equality here would mean the
  // default source repeats itself.
  EXPECT_NE(*a, *b);
}

TEST_F(Auth, SignInOpensTheLoginPageWithTheNewNonce) {
  const struct {
    const char* server_url;
    const char* base;
  } cases[] = {
      {"https://svc.test", "https://svc.test"},
      {"https://svc.test/", "https://svc.test"},
      {"https://svc.test///", "https://svc.test"},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_url);
    test::FakeUrlOpener opener;
    log::ScopedCapture cap;
    ASSERT_TRUE(auth::start_login(c.server_url, opener, bytes_source({0x0b})).ok());
    const std::string nonce_text = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
    ASSERT_EQ(opener.urls.size(), 1u);
    EXPECT_EQ(opener.urls[0], std::string(c.base) + "/auth/login?nonce=" + nonce_text);
    EXPECT_EQ(auth::PENDING_LOGIN_NONCE.get(), nonce_text);
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "tavrine_lib::auth");
    // The logged address ends before the query, which keeps the nonce out of the record.
    EXPECT_EQ(records[0].message, std::string("Opened login URL in browser: ") + c.base + "/auth/login");
  }
}

TEST_F(Auth, SignInThatCannotStartLeavesThePendingNonceAlone) {
  const struct {
    const char* server_url;
    bool random_ok;
    const char* error;
  } cases[] = {
      {"", true, "server_url not configured"},
      {"https://svc.test", false, "failed to generate a login nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A recognisable older value shows that a failed start neither replaces nor clears it, so a
    // sign-in already open in the browser can still finish.
    auth::PENDING_LOGIN_NONCE.set("earlier");
    test::FakeUrlOpener opener;
    auto st = c.random_ok ? auth::start_login(c.server_url, opener, bytes_source({1}))
                          : auth::start_login(c.server_url, opener, failing_source);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_TRUE(opener.urls.empty());
    EXPECT_EQ(auth::PENDING_LOGIN_NONCE.get(), "earlier");
  }
}

TEST_F(Auth, ABrowserThatCannotBeStartedIsReported) {
  test::FakeUrlOpener opener;
  opener.failure = "xdg-open: No such file or directory";
  log::ScopedCapture cap;
  auto st = auth::start_login("https://svc.test", opener);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "failed to open the browser: xdg-open: No such file or directory");
  EXPECT_TRUE(cap.contains(Level::Warn, "Failed to open login URL in browser: https://svc.test/auth/login"));
  EXPECT_FALSE(cap.contains(Level::Info, "Opened login URL"));
}

TEST_F(Auth, TheNonceNeverReachesALogRecord) {
  log::ScopedCapture cap;
  std::string nonce = start();
  // Must hold before the search below: an empty nonce would be found at position 0 of any message.
  ASSERT_EQ(nonce.size(), 32u);
  // Consuming the nonce under the same capture puts the records of the callback under the search
  // too.
  auth::consume_callback_nonce(nonce);
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(nonce), std::string::npos) << r.message;
}

TEST_F(Auth, CallbacksAreJudgedAgainstTheNewestNonceOnlyOnce) {
  // A script of sign-in starts ("start") and callbacks; a callback names the nonce of an
  // earlier start by its index, or gives a literal text.
  struct Start {};
  struct Callback {
    // A plain 0 selects the nonce of the first start. An empty optional is a callback without a
    // nonce, which is distinct from an empty string, though both are judged MissingNonce.
    std::variant<int, std::optional<std::string>> nonce;  // index of a start, or literal
    bool upper = false;
    V verdict;
  };
  using Step = std::variant<Start, Callback>;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"no sign-in started, no nonce", {Callback{std::optional<std::string>{}, false, V::NoPendingLogin}}},
      {"no sign-in started, some nonce", {Callback{std::optional<std::string>{"abc"}, false, V::NoPendingLogin}}},
      {"the right nonce", {Start{}, Callback{0, false, V::Accept}}},
      {"the same callback twice", {Start{}, Callback{0, false, V::Accept}, Callback{0, false, V::NoPendingLogin}}},
      {"two starts: only the newest counts",
       {Start{}, Start{}, Callback{0, false, V::Mismatch}, Callback{1, false, V::Accept}}},
      {"absent and empty nonces keep the pending one",
       {Start{}, Callback{std::optional<std::string>{}, false, V::MissingNonce},
        Callback{std::optional<std::string>{""}, false, V::MissingNonce}, Callback{0, false, V::Accept}}},
      {"upper case is a different nonce",
       {Start{}, Callback{0, true, V::Mismatch}, Callback{0, false, V::Accept}}},
      {"other lengths and near misses",
       {Start{}, Callback{std::optional<std::string>{"abc"}, false, V::Mismatch},
        Callback{std::optional<std::string>{std::string(33, 'a')}, false, V::Mismatch},
        Callback{std::optional<std::string>{std::string(32, '0')}, false, V::Mismatch},
        Callback{0, false, V::Accept}}},
  };
  // Mismatch and MissingNonce leave the pending nonce in place; Accept uses it up. With two
  // starts, callback 0 is a Mismatch and callback 1 is still accepted afterwards, while a repeat
  // of an accepted callback finds NoPendingLogin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::PENDING_LOGIN_NONCE.set(std::nullopt);
    std::vector<std::string> nonces;
    int n = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(n++);
      if (std::holds_alternative<Start>(step)) {
        nonces.push_back(start());
        continue;
      }
      const auto& cb = std::get<Callback>(step);
      std::optional<std::string> given;
      // at() throws if a case names a start that has not happened yet.
      if (auto* index = std::get_if<int>(&cb.nonce)) given = nonces.at(static_cast<std::size_t>(*index));
      else given = std::get<std::optional<std::string>>(cb.nonce);
      // The case relies on at least one letter among the 32 hex digits, as digits alone have no
      // upper case.
      if (cb.upper && given)
        for (auto& ch : *given) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto verdict = auth::consume_callback_nonce(given ? std::optional<std::string_view>(*given) : std::nullopt);
      // Comparing the names makes a failure readable.
      EXPECT_EQ(auth::to_string(verdict), auth::to_string(cb.verdict));
    }
  }
}

TEST_F(Auth, RacingCallbacksWithTheRightNonceAcceptOnce) {
  const std::string nonce = start();
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Comparing and clearing must be one atomic step. If they were separate, two threads could
      // both match the nonce before either cleared it, and the count would pass 1.
      if (auth::consume_callback_nonce(nonce) == V::Accept) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

// The real opener, with a stand-in xdg-open on PATH that records what it was given.
class RealOpener : public Auth {
 protected:
  RealOpener() {
    // PATH is replaced, not extended, so an installed xdg-open cannot be found. For the same
    // reason the script uses shell builtins and names its interpreter by absolute path.
    env_.set("PATH", bin_.path().string());
    test::write_all(bin_ / "xdg-open",
                    "#!/bin/sh\n"
                    "out=\"${0%/*}/seen\"\n"
                    "printf '%s\\n' \"$$\" \"$#\" > \"$out\"\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n");
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
  }
  test::TempDir bin_;
  // Declared after bin_, so PATH is restored before the folder it points to is removed.
  test::ScopedEnv env_;
};

TEST_F(RealOpener, StartsXdgOpenWithoutAShellAndReapsIt) {
  std::promise<int> exited;
  XdgOpenOpener opener([&](int status) { exited.set_value(status); });
  // Shell syntax in the address must reach the browser as it is, and run nothing.
  const std::string server = "http://127.0.0.1:9/a b;touch \"" + (bin_ / "ran").string() + "\" $(id) `id` 'q'&";
  ASSERT_TRUE(auth::start_login(server, opener, bytes_source({0x5a})).ok());
  // Blocks until the opener reports the wait status, by which time the script has finished writing
  // "seen".
  const int status = exited.get_future().get();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string seen = test::read_all(bin_ / "seen");
  const auto first = seen.find('\n');
  const pid_t pid = std::stoi(seen.substr(0, first));
  // The leading 1 is the argument count: the blanks in the address must not split it into several
  // arguments.
  const std::string expected_args = "1\n" + server + "/auth/login?nonce=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a\n";
  EXPECT_EQ(seen.substr(first + 1), expected_args);
  EXPECT_FALSE(std::filesystem::exists(bin_ / "ran"));
  // Reaped: no zombie of it is left, and it is not ours to wait for any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // ECHILD means there is no such child. A child still running would have made waitpid return 0,
  // and an unreaped one its process id.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(RealOpener, AMissingXdgOpenIsReported) {
  std::filesystem::remove(bin_ / "xdg-open");
  // The exit callback must stay silent, because the failed launch is reported through the status
  // that start_login returns.
  XdgOpenOpener opener([](int) { ADD_FAILURE() << "nothing should have run"; });
  auto st = auth::start_login("https://svc.test", opener);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "failed to open the browser: xdg-open: No such file or directory");
}

}  // namespace

namespace {
TEST(AuthFromSettings, UsesTheConfiguredServiceAddress) {
  tavrine::config::Config config;
  config.api.server_url = "http://127.0.0.1:8765//";
  tavrine::test::FakeUrlOpener opener;
  ASSERT_TRUE(tavrine::auth::start_login(config, opener).ok());
  ASSERT_EQ(opener.urls.size(), 1u);
  // rfind from position 0 is a prefix test; the nonce after it is random here.
  EXPECT_EQ(opener.urls[0].rfind("http://127.0.0.1:8765/auth/login?nonce=", 0), 0u);
  // This test runs outside the Auth fixture, so it clears the process-wide nonce itself.
  tavrine::auth::PENDING_LOGIN_NONCE.set(std::nullopt);
}
}  // namespace
