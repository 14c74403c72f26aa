// The real dashboard page in the shell under Xvfb, with a small stand-in for the native
// side and the service stand-in on 127.0.0.1: the page fetches the subscription and opens
// checkout from our own scheme's origin, and a session expiry brings the sign-in screen up
// at 380 x 480, below the window's minimum size, and signing in brings the dashboard back.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fake_service.h"
#include "shell/embedded.h"
#include "shell/linux/gtk_app.h"
#include "support/gui/shell_suite.h"
#include "support/gui/pump.h"
#include "support/temp_dir.h"

namespace tavrine::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::pump_until;

// Shared by the tests and the command handlers. `mu` guards `opened`, which cmd_open_url fills and
// the checkout test reads; `session` is what cmd_get_session_status answers with, signed in on a
// paid plan.
struct Harness {
  PackagedContext context;
  std::unique_ptr<GtkAppHandle> app;
  std::unique_ptr<fake::FakeService> service;
  std::mutex mu;
  std::vector<std::string> opened;
  json session = json{{"state", "authenticated"},
                      {"info", {{"email", "user@example.com"}, {"role", "user"}, {"plan", "paid"}}}};
};
Harness* g_harness = nullptr;
Harness& H() { return *g_harness; }

// Pumps the main loop until the callback has delivered the page's value as JSON text. A missing
// answer and a failed evaluation both come back as errors, which lets callers poll over them.
Result<json> eval(const std::string& body) {
  std::optional<Result<std::string>> out;
  H().app->evaluate_for_test("dashboard", body, [&](Result<std::string> r) { out.emplace(std::move(r)); });
  if (!pump_until([&] { return out.has_value(); })) return Err("no answer from the page");
  if (!out->ok()) return Err(out->error());
  return json::parse(**out);
}

// Polls for up to 10 s, and a failed evaluation counts as not yet. The comparison covers the JSON
// type as well as the value, so the text "0" does not match the number 0.
bool page_says(const std::string& body, const json& want) {
  return pump_until([&] {
    auto r = eval(body);
    return r.ok() && *r == want;
  }, 10s);
}

// A window that cannot be measured gives 0 x 0, which matches none of the sizes the tests wait
// for.
std::pair<unsigned, unsigned> inner_size() {
  auto g = H().app->window_geometry("dashboard");
  return g.ok() ? std::pair<unsigned, unsigned>{g->inner_size.width, g->inner_size.height} : std::pair{0u, 0u};
}

WindowSpec dashboard_spec() {
  WindowSpec spec;
  spec.label = "dashboard";
  spec.page = "dashboard.html";
  spec.title = "tavrine";
  spec.size = {820, 636};
  // The sign-in screen's 380 x 480 goes below only the minimum width: 380 is under 700, while 480
  // is above 420.
  spec.min_size = LogicalSize{700, 420};
  spec.resizable = true;
  spec.own_web_process = true;
  return spec;
}

TEST(DashboardAccount, ShowsTheSubscriptionAndOpensCheckoutThroughTheService) {
  ASSERT_TRUE(H().app->create_window(dashboard_spec()).ok());
  // The stand-in answers a paid plan with its next billing date; the page is in German.
  EXPECT_TRUE(page_says("return document.getElementById('sub-detail-text').textContent;",
                        "Nächste Abrechnung: 1. Jan. 2030"));
  EXPECT_TRUE(page_says("return document.getElementById('usage-requests').textContent;", "0"));
  auto subs = H().service->requests("GET", "/subscription");
  ASSERT_FALSE(subs.empty());
  EXPECT_EQ(subs[0].header("origin"), "tavrine-asset://localhost");
  EXPECT_EQ(subs[0].header("authorization"), "Bearer test-token");

  // Evaluates to 0 whatever doUpgrade returns, so this shows only that the call was made.
  ASSERT_TRUE(eval("doUpgrade(); return 0;").ok());
  // The text is waited for first, since the opened address and the posted request below are
  // checked once, without polling.
  EXPECT_TRUE(page_says("return document.getElementById('upgrade-status').textContent;",
                        "Schließe die Zahlung in deinem Browser ab."));
  {
    std::lock_guard l(H().mu);
    EXPECT_EQ(H().opened, std::vector<std::string>{H().service->base_url() + "/stripe/checkout/session"});
  }
  auto posts = H().service->requests("POST", "/stripe/checkout");
  ASSERT_EQ(posts.size(), 1u);
  // The locale is the language that cmd_get_config answers with.
  EXPECT_EQ(posts[0].body, R"({"locale":"de"})");
  ASSERT_TRUE(H().app->close_window("dashboard").ok());
}

TEST(DashboardAccount, AnExpiredSessionShowsTheSignInScreenAtItsOwnSizeUntilSignedInAgain) {
  ASSERT_TRUE(H().app->create_window(dashboard_spec()).ok());
  // Waits for the signed-in account first, so that the expiry below is a change from signed in to
  // signed out.
  ASSERT_TRUE(page_says("return document.getElementById('account-info').classList.contains('hidden');", false));
  EXPECT_EQ(inner_size(), (std::pair{820u, 636u}));

  H().app->emit("session-expired", nullptr);
  // Both values come from one evaluation, so the overlay and its reason are seen at the same
  // moment; false means the overlay is not hidden.
  EXPECT_TRUE(page_says("return [document.getElementById('login-overlay').classList.contains('hidden'),"
                        " document.getElementById('overlay-reason').textContent];",
                        json::array({false, "Deine Sitzung ist abgelaufen. Bitte melde dich erneut an."})));
  // The resize need not be done when the overlay shows, so the size is polled. The size printed on
  // failure is read after the wait has ended.
  EXPECT_TRUE(pump_until([] { return inner_size() == std::pair{380u, 480u}; }, 5s))
      << inner_size().first << "x" << inner_size().second;
  // The page's own viewport must follow too, not just the window's geometry.
  EXPECT_TRUE(page_says("return [innerWidth, innerHeight];", json::array({380, 480})));

  H().app->emit("auth-login-success", json{{"email", "user@example.com"}, {"plan", "paid"}});
  EXPECT_TRUE(page_says("return document.getElementById('login-overlay').classList.contains('hidden');", true));
  EXPECT_TRUE(pump_until([] { return inner_size() == std::pair{820u, 636u}; }, 5s))
      << inner_size().first << "x" << inner_size().second;
  ASSERT_TRUE(H().app->close_window("dashboard").ok());
}

}  // namespace
}  // namespace tavrine::shell

int main(int argc, char** argv) {
  using namespace tavrine::shell;
  ::testing::InitGoogleTest(&argc, argv);
  tavrine::test::TempDir home;
  tavrine::test::use_private_xdg_dirs(home.path());

  Harness harness;
  g_harness = &harness;
  tavrine::fake::Options options;
  options.plan = "paid";
  // The service is made before the commands are added because its address goes into the
  // configuration the page reads.
  harness.service = std::make_unique<tavrine::fake::FakeService>(options);
  harness.context = assemble_context(frontend_assets());
  ShellConfig config;
  config.context = &harness.context;
  config.start_logging = false;
  config.on_run_event = [](AppHandle&, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::ExitRequested) ev.prevent_exit = true;
  };
  // `value` runs once per command, so a handler that uses H() sees the harness as it is at the
  // time of the call.
  auto answer = [&config](const char* name, std::function<json()> value) {
    config.commands.add(name, [value](Invocation& inv) { inv.responder.resolve(value()); });
  };
  const std::string base = harness.service->base_url();
  answer("cmd_get_config", [base] {
    return json{{"api", {{"model", ""}, {"server_url", base}}},
                {"behavior",
                 {{"activation_key", "fn"}, {"input_device", nullptr}, {"language", "de"}, {"mute_on_recording", false}}},
                {"keyboard", {{"default_activation_key", "fn"}, {"uses_altgr", false}}}};
  });
  answer("cmd_get_platform", [] { return json("macos"); });
  answer("cmd_get_session_status", [] { return H().session; });
  answer("cmd_get_session_token", [] { return json("test-token"); });
  answer("cmd_get_usage", [] { return json{{"total_requests", 0}, {"total_audio_duration_ms", 0}}; });
  // Notes the address instead of opening a browser. The lock pairs with the one the checkout test
  // takes to read the list.
  config.commands.add("cmd_open_url", [](Invocation& inv) {
    std::lock_guard l(H().mu);
    H().opened.push_back(inv.args.value("url", ""));
    inv.responder.resolve(nullptr);
  });
  const int status = tavrine::test::run_tests_with_shell(std::move(config), harness.app);
  // Ends the service once the shell run has returned, while the rest of the harness still exists.
  harness.service.reset();
  return status;
}
