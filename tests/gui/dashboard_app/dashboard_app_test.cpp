// The dashboard as a signed-in user meets it, with the real program: the page asks the
// service stand-in for the account's usage and subscription once its account check answers,
// its Account page (driven with the keyboard) opens the checkout in the browser and deletes
// the account with the user's files, a log entry's copy button fills the clipboard, German
// chosen on its Settings page is saved and turns the tray menu a panel reads German, and a
// token the service refuses during a dictation turns the dashboard into the login overlay.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "desktop_harness.h"
#include "fake_service.h"
#include "fixtures.h"
#include "support/temp_dir.h"
#include "account/email_scope.h"
#include "i18n/languages.h"
#include "support/wait.h"
#include "tray_host.h"
#include "x_focus.h"
#include "x_windows.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrine::e2e {
namespace {

using test::wait_until;

const std::string kToken = "dash-token";

bool shown_with_size(int pid, int width, int height) {
  for (const auto& w : top_windows())
    if (w.viewable && w.pid == pid && w.width == width && w.height == height) return true;
  return false;
}

std::optional<TopWindow> dashboard(int pid) {
  for (const auto& w : top_windows())
    if (w.viewable && w.pid == pid && w.width == 820 && w.height == 636) return w;
  return std::nullopt;
}

// The dashboard's pixels as the X server holds them; empty when it cannot be read.
std::vector<unsigned long> window_pixels(unsigned long id) {
  std::vector<unsigned long> pixels;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return pixels;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, id, &attrs) && attrs.map_state == IsViewable) {
    if (XImage* image = XGetImage(dpy, id, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                                  AllPlanes, ZPixmap)) {
      pixels.reserve(static_cast<std::size_t>(attrs.width) * static_cast<std::size_t>(attrs.height));
      for (int y = 0; y < attrs.height; ++y)
        for (int x = 0; x < attrs.width; ++x) pixels.push_back(XGetPixel(image, x, y));
      XDestroyImage(image);
    }
  }
  XCloseDisplay(dpy);
  return pixels;
}

// Waits until the window shows something other than `before` and has then held still for a
// while: the page has drawn what the last keys did (and what its own short timers do next).
bool settled_after(unsigned long id, const std::vector<unsigned long>& before) {
  auto last = window_pixels(id);
  auto still_since = std::chrono::steady_clock::now();
  return wait_until([&] {
    auto now = window_pixels(id);
    if (now != last) {
      last = std::move(now);
      still_since = std::chrono::steady_clock::now();
      return false;
    }
    return last != before && std::chrono::steady_clock::now() - still_since > 400ms;
  }, 10s);
}

// Presses and releases each key in turn (X keycodes; a negative one is held with Shift).
void type_keys(const std::vector<int>& keys) {
  constexpr int kShift = 50;
  std::string args;
  for (int key : keys) {
    if (key < 0) args += fmt::format(" +{} +{} -{} -{}", kShift, -key, -key, kShift);
    else args += fmt::format(" +{} -{}", key, key);
  }
  ASSERT_EQ(std::system(fmt::format("{}{}", XTEST_KEYS, args).c_str()), 0);
}

void make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}

constexpr int kTab = 23;
constexpr int kReturn = 36;
constexpr int kSpace = 65;
constexpr int kUp = 111;
constexpr int kDown = 116;

class DashboardApp : public DesktopSuite {
 protected:
  void start(const std::string& plan, const std::string& email = "dash.user@example.com") {
    fake::Options options;
    options.token = kToken;
    options.email = email;
    options.plan = plan;
    service_ = std::make_unique<fake::FakeService>(options);
    test::write_all(token_path(), kToken);
    test::write_all(home_ / "config/tavrine/config.toml",
                    fmt::format("[api]\nserver_url = \"{}\"\n\n[behavior]\nlanguage = \"en\"\n"
                                "onboarding_completed = true\nactivation_key = \"right-control\"\n",
                                service_->base_url()));
    audio_->mic().hush();
    auto env = home_env(home_.path());
    for (const auto& [name, value] : env_extra_) env[name] = value;
    app_ = std::make_unique<Child>(std::vector<std::string>{TAVRINE_BINARY}, env, home_ / "app.log");
    ASSERT_TRUE(app_->wait_for("Key monitor active. Press activation key to record.", 30s)) << app_->output();
    ASSERT_TRUE(app_->wait_for("tavrine started.", 10s)) << app_->output();
    ASSERT_TRUE(wait_until([&] { return shown_with_size(app_->pid(), 820, 636); }, 20s)) << "no dashboard";
  }

  void TearDown() override {
    if (HasFailure() && app_) std::fprintf(stderr, "--- program output ---\n%s\n", app_->output().c_str());
    app_.reset();
    tray_.reset();
    service_.reset();
    audio_->mic().hush();
  }

  std::filesystem::path token_path() const { return home_ / "config/tavrine/.session_token"; }

  // The page's requests to `method path`, once at least one has come.
  std::vector<fake::RecordedRequest> wait_requests(const std::string& method, const std::string& path) {
    std::vector<fake::RecordedRequest> seen;
    wait_until([&] { return !(seen = service_->requests(method, path)).empty(); }, 20s);
    return seen;
  }

  // Waits for the page to take the keyboard once its account check has answered and to hold
  // still; the Settings page is the one it shows.
  void wait_for_keyboard() {
    ASSERT_FALSE(wait_requests("GET", "/usage").empty()) << "the page never asked for the usage";
    const auto window = dashboard(app_->pid());
    ASSERT_TRUE(window);
    window_ = window->id;
    ASSERT_TRUE(wait_until([&] { return input_focus_in(window_); }, 10s)) << "the dashboard never took the focus";
    ASSERT_TRUE(settled_after(window_, {})) << "the dashboard never held still";
  }

  // Then opens the sidebar's `entry`th page (Settings, Account, Logs, Dictionary).
  void open_page(int entry) {
    wait_for_keyboard();
    if (HasFatalFailure()) return;
    std::vector<int> keys(static_cast<std::size_t>(entry), kTab);
    keys.push_back(kReturn);
    keys_and_settle(keys, "the page did not open");
  }

  // Types `keys` into the dashboard and waits for the page to show their effect.
  void keys_and_settle(const std::vector<int>& keys, const char* failure) {
    const auto before = window_pixels(window_);
    type_keys(keys);
    ASSERT_TRUE(settled_after(window_, before)) << failure;
  }

  std::unique_ptr<fake::FakeService> service_;
  std::unique_ptr<FakeTrayHost> tray_;
  std::unique_ptr<Child> app_;
  unsigned long window_ = 0;
  std::map<std::string, std::string> env_extra_;
};

TEST_F(DashboardApp, APaidAccountsPageAsksForItsUsageAndSubscription) {
  start("paid");
  if (HasFatalFailure()) return;
  const auto usage = wait_requests("GET", "/usage");
  ASSERT_FALSE(usage.empty()) << "the page never asked for the usage";
  EXPECT_EQ(usage[0].header("authorization"), "Bearer " + kToken);
  // The subscription is fetched by the page itself, across origins.
  const auto subscription = wait_requests("GET", "/subscription");
  ASSERT_FALSE(subscription.empty()) << "the page never asked for the subscription";
  EXPECT_EQ(subscription[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(subscription[0].header("origin"), "tavrine-asset://localhost");
  // Signed in: the dashboard keeps its full size, no login overlay.
  EXPECT_TRUE(shown_with_size(app_->pid(), 820, 636));
  EXPECT_FALSE(shown_with_size(app_->pid(), 380, 480));
}

TEST_F(DashboardApp, DeletingTheAccountRemovesTheUsersFilesAndSignsOut) {
  // An address the test can type on any US keymap: b, e, a, @, c, a, f, e, ., d, e.
  const std::string email = "bea@cafe.de";
  const std::vector<int> typed = {56, 26, 38, -11, 54, 38, 41, 26, 60, 40, 26};
  const auto config = home_ / "config/tavrine";
  const auto dictionary = config / fmt::format("dictionary-{}.toml", email_scope(email));
  const auto transcripts = config / "transcripts" / fmt::format("transcripts-{}.jsonl", email_scope(email));
  test::write_all(config / ".session_email", email);
  make_private_dir(transcripts.parent_path());
  test::write_all(dictionary, "[[entries]]\nterm = \"Kubernetes\"\nenabled = true\nsource = \"manual\"\n");
  test::write_all(transcripts, "{\"ts\":1,\"lang\":\"en\",\"model\":\"m\",\"text\":\"private words\"}\n");
  start("free", email);
  if (HasFatalFailure()) return;
  open_page(2);
  if (HasFatalFailure()) return;
  // Past the other two pages, the four links and the upgrade button: "Delete account".
  keys_and_settle({kTab, kTab, kTab, kTab, kTab, kTab, kTab, kTab, kReturn}, "no confirmation asked");
  if (HasFatalFailure()) return;
  // The confirmation field has the keyboard; past "Cancel" lies "Delete permanently".
  keys_and_settle(typed, "the address did not appear");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(std::filesystem::exists(dictionary));
  EXPECT_TRUE(std::filesystem::exists(transcripts));
  type_keys({kTab, kTab, kReturn});

  ASSERT_TRUE(app_->wait_for("Account deleted (server + local", 15s)) << app_->output();
  const auto deletes = service_->requests("DELETE", "/user/me");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + kToken);
  EXPECT_FALSE(std::filesystem::exists(token_path()));
  EXPECT_FALSE(std::filesystem::exists(config / ".session_email"));
  EXPECT_FALSE(std::filesystem::exists(dictionary));
  EXPECT_FALSE(std::filesystem::exists(transcripts));
  // Signed out: the login overlay and its size.
  EXPECT_TRUE(wait_until([&] { return shown_with_size(app_->pid(), 380, 480); }, 15s)) << "no login overlay";
}

// The upgrade button asks the service for a checkout and hands its address to the browser:
// an xdg-open of our own first on PATH that notes it.
TEST_F(DashboardApp, UpgradeOpensTheCheckoutInTheBrowser) {
  test::TempDir bin;
  const auto opened = bin / "opened";
  std::filesystem::create_directories(bin.path());
  test::write_all(bin / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", opened.string()));
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  env_extra_["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
  start("free");
  if (HasFatalFailure()) return;
  open_page(2);
  if (HasFatalFailure()) return;
  // Past the other two pages and the four links: "Upgrade".
  type_keys({kTab, kTab, kTab, kTab, kTab, kTab, kTab, kReturn});
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return std::filesystem::exists(opened, ec) && test::read_all(opened).ends_with("\n");
  }, 15s)) << "the browser was not asked to open anything";
  EXPECT_EQ(test::read_all(opened), service_->base_url() + "/stripe/checkout/session\n");
  const auto checkouts = service_->requests("POST", "/stripe/checkout");
  ASSERT_EQ(checkouts.size(), 1u);
  EXPECT_EQ(checkouts[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(checkouts[0].body, R"({"locale":"en"})");
}

TEST_F(DashboardApp, ALogEntrysCopyButtonPutsItsTextOnTheClipboard) {
  const std::string email = "log.user@example.com";
  test::write_all(home_ / "config/tavrine/.session_email", email);
  make_private_dir(home_ / "config/tavrine/transcripts");
  // Recent: the Logs page shows only the latest entries.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  test::write_all(home_ / "config/tavrine/transcripts" / fmt::format("transcripts-{}.jsonl", email_scope(email)),
                  fmt::format("{{\"ts\":{},\"lang\":\"en\",\"model\":\"m\",\"text\":\"Copied from the log\"}}\n", now_ms));
  start("free", email);
  if (HasFatalFailure()) return;
  open_page(3);
  if (HasFatalFailure()) return;
  // Past the last page, the four links and "Clear history": the entry's copy button.
  type_keys({kTab, kTab, kTab, kTab, kTab, kTab, kTab, kReturn});
  std::string clipboard;
  EXPECT_TRUE(wait_until([&] {
    clipboard = audio::test::run("xclip -o -selection clipboard 2>/dev/null").output;
    return clipboard == "Copied from the log";
  }, 10s)) << "clipboard: " << clipboard;
}

// Where `code` stands in the language list the page is given.
int language_position(std::string_view code) {
  const auto& all = i18n::SUPPORTED_LANGUAGES;
  const auto at = std::find_if(all.begin(), all.end(), [&](const auto& l) { return l.code == code; });
  return static_cast<int>(at - all.begin());
}

// A tray menu as a list of labels, "-" for a separator; empty when the item does not answer.
std::vector<std::string> menu_labels(const FakeTrayHost& tray, const TrayItem& item) {
  std::string error;
  std::vector<std::string> labels;
  for (const auto& entry : tray.menu(item, error)) labels.push_back(entry.separator ? "-" : entry.label);
  return labels;
}

TEST_F(DashboardApp, ChoosingGermanOnTheSettingsPageTurnsTheTrayMenuGermanAndSavesIt) {
  const std::vector<std::string> english = {"Dashboard…", "-", "Quit tavrine"};
  const std::vector<std::string> german = {"Übersicht…", "-", "tavrine beenden"};
  // The panel is up before the program, as on a desktop.
  tray_ = std::make_unique<FakeTrayHost>();
  ASSERT_TRUE(tray_->ready()) << "the stand-in tray host could not own the watcher name";
  start("free");
  if (HasFatalFailure()) return;
  const auto item = tray_->wait_for_item(10s);
  ASSERT_TRUE(item) << "no tray item registered";
  ASSERT_EQ(menu_labels(*tray_, *item), english) << "the tray menu before the change";
  wait_for_keyboard();
  if (HasFatalFailure()) return;
  // Past the four pages, the four links, "Check for updates", the microphone, its test, the
  // mute switch and the model: the language.
  keys_and_settle(std::vector<int>(14, kTab), "the language choice never took the focus");
  if (HasFatalFailure()) return;
  // A closed list changes with each arrow key, and every change saves and reloads the page,
  // so the keys after the first could meet the reload. Space opens the list instead; in it
  // the arrows only move, and Return picks once.
  keys_and_settle({kSpace}, "the language list did not open");
  if (HasFatalFailure()) return;
  const int steps = language_position("de") - language_position("en");
  std::vector<int> keys(static_cast<std::size_t>(std::abs(steps)), steps < 0 ? kUp : kDown);
  keys.push_back(kReturn);
  type_keys(keys);

  std::vector<std::string> menu;
  EXPECT_TRUE(wait_until([&] { return (menu = menu_labels(*tray_, *item)) == german; }, 15s))
      << "after choosing Deutsch the tray menu reads " << fmt::format("{}", fmt::join(menu, " | "));
  std::string config;
  EXPECT_TRUE(wait_until([&] {
    config = test::read_all(home_ / "config/tavrine/config.toml");
    return config.find("language = \"de\"") != std::string::npos;
  }, 15s)) << "after choosing Deutsch config.toml holds\n" << config;
}

TEST_F(DashboardApp, ATokenRefusedDuringADictationBringsUpTheLoginOverlay) {
  start("free");
  if (HasFatalFailure()) return;
  // The page's account check has answered: it is showing the signed-in account.
  ASSERT_FALSE(wait_requests("GET", "/usage").empty());
  fake::Reply refused;
  refused.status = 401;
  refused.body = R"({"error":"Unauthorized"})";
  service_->script("POST", "/transcribe", refused);

  audio_->mic().say(audio_->speech());
  const auto pressed = std::chrono::steady_clock::now();
  press(kRightControl);
  ASSERT_TRUE(app_->wait_for("Recording started (PushToTalk)", 5s));
  std::this_thread::sleep_until(pressed + 1200ms);  // the length of the take, not a wait
  release(kRightControl);

  ASSERT_TRUE(app_->wait_for("Session expired detected in transcribe, surfacing login", 15s));
  EXPECT_FALSE(std::filesystem::exists(token_path()));
  // The page heard "session-expired": its login overlay shrinks the dashboard to its own size.
  EXPECT_TRUE(wait_until([&] { return shown_with_size(app_->pid(), 380, 480); }, 15s)) << "no login overlay";
  EXPECT_FALSE(shown_with_size(app_->pid(), 820, 636));
}

}  // namespace
}  // namespace tavrine::e2e
