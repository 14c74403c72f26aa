// XTEST press of the activation key to the wizard page having handled "fn-key-down", without
// painting: the packaged setup page in the real shell, the program's key trial over the real
// key monitor, and the page's first change to its trial card (the handler restyles it at once)
// stamped with Date.now() by an observer added from outside. The page's other calls answer
// with canned values that put it on the trial step. Each sample presses and releases once.
//   page_key_bench [samples, default 50]
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/onboarding_commands.h"
#include "app/setup.h"
#include "platform/key_monitor.h"
#include "shell/embedded.h"
#include "shell/linux/gtk_app.h"
#include "support/bench_shell.h"

// X11 last: it defines Status, None and friends as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace tavrine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

bool g_trial_started = false;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(50us);
  }
  return true;
}

shell::CommandTable commands() {
  shell::CommandTable table;
  auto answer = [&table](const char* name, ordered_json value) { bench::answer_with(table, name, std::move(value)); };
  answer("cmd_get_config", ordered_json::parse(R"({
    "api": {"model": "", "server_url": "http://127.0.0.1:9"},
    "behavior": {"activation_key": "right-control", "input_device": null, "language": "en", "mute_on_recording": true},
    "keyboard": {"default_activation_key": "fn", "uses_altgr": false}})"));
  answer("cmd_get_platform", "linux");
  answer("cmd_check_microphone_detail", ordered_json{{"status", "ok"}});
  answer("cmd_check_accessibility", true);
  answer("cmd_get_onboarding_step", 6);
  for (const char* name : {"cmd_arm_auto_finish", "cmd_disarm_auto_finish", "cmd_save_onboarding_step"})
    answer(name, nullptr);
  // The program's trial: its own thread over the real key monitor, emitting to every page.
  table.add("cmd_start_fn_trial", [](shell::Invocation& inv) {
    if (!g_trial_started) {
      g_trial_started = true;
      std::thread([app = inv.app] {
        app::run_key_trial(*app, [](std::string_view key) { return platform::key_monitor::start_key_monitor(key); },
                           "right-control", [] {});
      }).detach();
    }
    inv.responder.resolve(nullptr);
  });
  return table;
}

std::optional<std::string> eval(shell::GtkAppHandle& app, const std::string& label, std::string body) {
  std::optional<std::string> out;
  app.evaluate_for_test(label, std::move(body), [&](Result<std::string> r) { out = r.ok() ? *r : "error: " + r.error(); });
  pump_until([&] { return out.has_value(); }, 10s);
  return out;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Watches the trial card from outside the page's own script: the first change while the page
// holds the key as down is the "fn-key-down" handler's restyle.
constexpr const char* kWatch = R"JS(
window.__handled = null;
if (!window.__watch) {
  window.__watch = new MutationObserver(() => { if (window.__handled === null && fnListening) window.__handled = Date.now(); });
  window.__watch.observe(document.getElementById('fn-tutorial'), {attributes: true});
}
return true;
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  static shell::PackagedContext context = shell::assemble_context(shell::frontend_assets());
  auto created = bench::create_bench_shell(context, commands());
  if (!created.ok()) {
    fmt::print(stderr, "{}\n", created.error());
    return 1;
  }
  shell::GtkAppHandle& app = **created;
  app.start();
  const auto spec = app::setup_window_spec("en");
  if (!app.create_window(spec).ok()) return 1;
  // The page is on the trial step once the card invites a press and the trial has started.
  const bool ready = pump_until([&] {
    return g_trial_started && app.page_loaded_for_test(spec.label) &&
           eval(app, spec.label, "return !document.getElementById('step-6')?.classList.contains('hidden') && "
                                 "document.getElementById('fn-instruction').textContent.length > 0;") == "true";
  }, 30s);
  if (!ready) {
    fmt::print(stderr, "the wizard never reached its key trial\n");
    return 1;
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const KeyCode key = XKeysymToKeycode(dpy, XK_Control_R);
  auto press = [&](bool down) {
    XTestFakeKeyEvent(dpy, key, down ? True : False, CurrentTime);
    XSync(dpy, False);
  };
  auto handled = [&]() -> std::optional<double> {
    const auto text = eval(app, spec.label, "return window.__handled;");
    if (!text || *text == "null" || text->rfind("error", 0) == 0) return std::nullopt;
    return std::strtod(text->c_str(), nullptr);
  };

  // The monitor starts on the trial's thread: press until the page hears one.
  bool hearing = false;
  for (int i = 0; i < 50 && !hearing; ++i) {
    eval(app, spec.label, kWatch);
    press(true);
    hearing = pump_until([&] { return handled().has_value(); }, 200ms);
    press(false);
    pump_until([] { return false; }, 100ms);
  }
  if (!hearing) {
    fmt::print(stderr, "the page never handled a press\n");
    return 1;
  }

  std::vector<double> took;
  for (int i = 0; i < samples; ++i) {
    pump_until([] { return false; }, 150ms);  // the release's restyle has landed
    eval(app, spec.label, kWatch);
    const double sent = wall_ms();
    press(true);
    std::optional<double> at;
    pump_until([&] { return (at = handled()).has_value(); }, 2s);
    press(false);
    if (!at) {
      fmt::print(stderr, "sample {}: the page did not handle the press\n", i + 1);
      return 1;
    }
    took.push_back(*at - sent);
  }
  XCloseDisplay(dpy);
  std::sort(took.begin(), took.end());
  const auto at = [&](double q) { return took[std::min(took.size() - 1, static_cast<std::size_t>(q * (took.size() - 1) + 0.5))]; };
  fmt::print("XTEST press -> setup page handled fn-key-down (Date.now() in its handler's restyle, ms clock), {} samples: "
             "median {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms (target: under 20 ms)\n",
             took.size(), at(0.5), at(0.95), took.back());
  return at(0.5) < 20 && at(0.95) < 20 ? 0 : 2;
}
