// The browser sign-in as a new user meets it, with the real program: the login window's
// button opens the service's sign-in page in "the browser" (an xdg-open of our own first on
// PATH that notes the address), the page links back to tavrine://callback, and a second
// launch with that link hands it to the running program, which stores the session, closes
// the login window and opens the onboarding wizard.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cstdlib>
#include <regex>

#include "account/http_client.h"
#include "desktop_harness.h"
#include "fake_service.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "x_windows.h"

namespace tavrine::e2e {
namespace {

using test::wait_until;

constexpr int kTab = 23;
constexpr int kReturn = 36;
const std::string kToken = "tok-from-browser";

bool shown_with_size(int pid, int width, int height) {
  for (const auto& w : top_windows())
    if (w.viewable && w.pid == pid && w.width == width && w.height == height) return true;
  return false;
}

std::string html_unescape(std::string text) {
  for (const auto& [from, to] : {std::pair{"&amp;", "&"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) text.replace(at, std::strlen(from), to);
  }
  return text;
}

class SignInE2E : public DesktopSuite {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    fake::Options options;
    options.token = kToken;
    options.email = "new.user@example.com";
    options.plan = "pro";
    service_ = std::make_unique<fake::FakeService>(options);
    write_config(/*onboarding_done=*/false);
    // The browser: notes the address it is asked to open.
    std::filesystem::create_directories(bin_.path());
    test::write_all(bin_ / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", opened_file().string()));
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    env_ = home_env(home_.path());
    env_["PATH"] = bin_.path().string() + ":" + std::getenv("PATH");
  }

  void TearDown() override {
    if (HasFailure() && app_) {
      std::fprintf(stderr, "--- program output ---\n%s\n", app_->output().c_str());
    }
    app_.reset();
    service_.reset();
  }

  void write_config(bool onboarding_done) {
    test::write_all(home_ / "config/tavrine/config.toml",
                    fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\n"
                                "onboarding_completed = {}\nactivation_key = \"right-control\"\n",
                                service_->base_url(), onboarding_done));
  }

  // Starts the program without a session and presses its login button.
  void sign_in_through_the_browser() {
    app_ = std::make_unique<Child>(std::vector<std::string>{TAVRINE_BINARY}, env_, home_ / "app.log");
    ASSERT_TRUE(app_->wait_for("Login window opened.", 30s)) << app_->output();
    ASSERT_TRUE(wait_until([&] { return shown_with_size(app_->pid(), 380, 480); }, 20s));
    // The page needs a moment before its button takes the keyboard. Each press starts a new
    // sign-in; only the newest one's link is accepted.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
      ASSERT_EQ(std::system(fmt::format("{} +{} -{} +{} -{}", XTEST_KEYS, kTab, kTab, kReturn, kReturn).c_str()), 0);
      opened = wait_until([&] {
        std::error_code ec;
        return std::filesystem::exists(opened_file(), ec);
      }, 2s);
    }
    ASSERT_TRUE(opened) << "the login button did not open the browser";
  }

  std::filesystem::path opened_file() const { return bin_ / "opened"; }
  std::filesystem::path token_path() const { return home_ / "config/tavrine/.session_token"; }

  // A second start with `link`; its exit status, or -1.
  int hand_over(const std::string& link) const {
    std::string command = "env";
    for (const auto& [name, value] : env_) command += fmt::format(" {}='{}'", name, value);
    command += fmt::format(" timeout 30 '{}' '{}' >>'{}' 2>&1", TAVRINE_BINARY, link, (home_ / "second.log").string());
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The sign-in page the browser was sent to, and the callback link on it.
  std::string callback_link() {
    std::string url;
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      if (!std::filesystem::exists(opened_file(), ec)) return false;
      url = test::read_all(opened_file());
      return !url.empty();
    }, 10s));
    if (url.empty()) return {};
    // The newest address, without its line feed.
    url.pop_back();
    url = url.substr(url.rfind('\n') == std::string::npos ? 0 : url.rfind('\n') + 1);
    EXPECT_TRUE(url.starts_with(service_->base_url() + "/auth/login?nonce=")) << url;
    http::HttpClient client;
    http::Request request;
    request.url = url;
    auto outcome = client.send(request);
    const auto* page = std::get_if<http::Response>(&outcome);
    if (!page) {
      ADD_FAILURE() << "the sign-in page could not be fetched";
      return {};
    }
    std::smatch m;
    if (!std::regex_search(page->body, m, std::regex("href=\"(tavrine://callback[^\"]*)\""))) {
      ADD_FAILURE() << page->body;
      return {};
    }
    return html_unescape(m[1]);
  }

  std::unique_ptr<fake::FakeService> service_;
  std::unique_ptr<Child> app_;
  test::TempDir bin_;
  std::map<std::string, std::string> env_;
};

TEST_F(SignInE2E, TheLinkFromTheBrowserCompletesTheSignInOnce) {
  sign_in_through_the_browser();
  if (HasFatalFailure()) return;
  const std::string link = callback_link();
  ASSERT_FALSE(link.empty());

  // A link whose nonce the program did not make stores nothing.
  const std::string forged = std::regex_replace(link, std::regex("nonce=[0-9a-f]+"), "nonce=0123");
  ASSERT_NE(forged, link);
  EXPECT_EQ(hand_over(forged), 0);
  ASSERT_TRUE(app_->wait_for("Discarded tavrine://callback deep link (Mismatch) — no token saved"));
  EXPECT_FALSE(std::filesystem::exists(token_path()));
  EXPECT_TRUE(shown_with_size(app_->pid(), 380, 480));

  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(hand_over(link), 0);
  const auto handed = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(app_->wait_for("Login window detected, closing and proceeding")) << app_->output();
  EXPECT_EQ(test::read_all(token_path()), kToken);
  EXPECT_EQ(test::file_mode(token_path()) & 0777, 0600u);
  EXPECT_EQ(test::read_all(home_ / "config/tavrine/.session_email"), "new.user@example.com");
  EXPECT_NE(app_->find("Received session token via deep link: new.user@example.com (plan: pro)"), std::string::npos);
  EXPECT_EQ(app_->find(kToken), std::string::npos) << "the token was logged";
  // Onboarding is not done: the wizard follows the login window.
  EXPECT_TRUE(wait_until([&] { return !shown_with_size(app_->pid(), 380, 480); }, 10s));
  EXPECT_TRUE(wait_until([&] { return shown_with_size(app_->pid(), 480, 560); }, 20s));
  std::fprintf(stderr, "second launch with the link: %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(handed).count()));

  // The same link again is spent.
  EXPECT_EQ(hand_over(link), 0);
  EXPECT_TRUE(app_->wait_for("Discarded tavrine://callback deep link (NoPendingLogin) — no token saved"));
  EXPECT_TRUE(app_->running());
}

// Onboarding was done before: the sign-in goes on to the normal flow, whose key monitor
// starts off the main thread while the windows come up.
TEST_F(SignInE2E, AfterOnboardingTheSignInStartsTheNormalFlow) {
  write_config(/*onboarding_done=*/true);
  sign_in_through_the_browser();
  if (HasFatalFailure()) return;
  const std::string link = callback_link();
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(hand_over(link), 0);
  ASSERT_TRUE(app_->wait_for("tavrine started.", 30s)) << app_->output();
  EXPECT_TRUE(wait_until([&] { return shown_with_size(app_->pid(), 820, 636); }, 20s)) << "no dashboard";
  EXPECT_FALSE(shown_with_size(app_->pid(), 380, 480));
  EXPECT_FALSE(shown_with_size(app_->pid(), 480, 560));
  EXPECT_EQ(app_->find("Failed to start normal flow after login"), std::string::npos);
}

}  // namespace
}  // namespace tavrine::e2e
