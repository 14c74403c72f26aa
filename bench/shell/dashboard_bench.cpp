// Dashboard creation to the Settings page filled, with the packaged pages and the dashboard's
// own window spec, beside a pill window as in the program: from create_window to the page's
// last settings call (the launch-at-login state) answered, checked in the page afterwards.
// The commands answer at once with canned values, so the figure is the shell's and the
// page's own. Median of N (default 10); each round closes the window, which takes its web
// process with it, and prints how long the new web process took to come up.
//   dashboard_bench [rounds]
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/normal_flow.h"
#include "app/pill_placement.h"
#include "shell/embedded.h"
#include "shell/linux/gtk_app.h"
#include "support/bench_shell.h"

namespace {

using namespace tavrine;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

std::optional<Clock::time_point> g_filled;

shell::CommandTable commands() {
  shell::CommandTable table;
  auto answer = [&table](const char* name, ordered_json value) { bench::answer_with(table, name, std::move(value)); };
  answer("cmd_get_config", ordered_json::parse(R"({
    "api": {"model": "", "server_url": "https://api.tavrine.invalid"},
    "behavior": {"activation_key": "right-control", "input_device": null, "language": "en", "mute_on_recording": true},
    "keyboard": {"default_activation_key": "fn", "uses_altgr": false}})"));
  answer("cmd_get_platform", "macos");
  answer("cmd_list_input_devices", ordered_json::array({"Built-in Microphone", "USB Headset"}));
  ordered_json languages = ordered_json::array();
  for (const char* code : {"en", "de", "fr", "ja"}) languages.push_back(ordered_json::array({code, code}));
  answer("cmd_get_languages", languages);
  answer("cmd_take_setup_completed_notice", false);
  table.add("cmd_get_autostart", [](shell::Invocation& inv) {
    inv.responder.resolve(false);
    g_filled = Clock::now();
  });
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  static shell::PackagedContext context = shell::assemble_context(shell::frontend_assets());
  auto app = bench::create_bench_shell(context, commands());
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  shell::GtkAppHandle& handle = **app;
  handle.start();

  // The pill is up before any dashboard, as in the program.
  if (!handle.create_window(app::pill_window_spec({100, 100})).ok()) return 1;
  const auto spec = app::dashboard_window_spec();
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    g_filled.reset();
    const auto t0 = Clock::now();
    if (!handle.create_window(spec).ok()) return 1;
    if (!bench::pump_until([] { return g_filled.has_value(); }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "round %d: the Settings page never asked for its last value\n", i + 1);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(*g_filled - t0).count());
    // The answer reached the page: the switch and the selects are filled.
    std::optional<std::string> check;
    handle.evaluate_for_test(spec.label,
                             "await new Promise((r) => setTimeout(r, 0));"
                             "return document.getElementById('lang-select').options.length;",
                             [&](Result<std::string> r) { check = r.ok() ? *r : r.error(); });
    if (!bench::pump_until([&] { return check.has_value(); }, std::chrono::seconds(10)) || *check != "4") {
      std::fprintf(stderr, "round %d: the Settings page is not filled (%s)\n", i + 1, check.value_or("?").c_str());
      return 1;
    }
    // Where the time went: until the navigation started (the new web process is up), then
    // until the document and its blocking scripts were parsed; the rest is the first layout
    // and paint and the page's calls.
    const double created_ms = std::chrono::duration<double, std::milli>(
        std::chrono::system_clock::now().time_since_epoch() - (Clock::now() - t0)).count();
    std::optional<std::string> phases;
    handle.evaluate_for_test(spec.label,
                             "const n = performance.getEntriesByType('navigation')[0];"
                             "return `${performance.timeOrigin} ${n.domInteractive}`;",
                             [&](Result<std::string> r) { phases = r.ok() ? *r : r.error(); });
    bench::pump_until([&] { return phases.has_value(); }, std::chrono::seconds(10));
    double origin = 0, parsed = 0;
    if (phases && std::sscanf(phases->c_str(), "\"%lf %lf", &origin, &parsed) == 2)
      std::printf("round %d: %.0f ms; web process up after %.0f ms, page parsed %.0f ms later\n", i + 1, times.back(),
                  origin - created_ms, parsed);
    if (!handle.close_window(spec.label).ok()) return 1;
    bench::pump_until([&] { return !handle.has_window(spec.label); }, std::chrono::seconds(10));
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                          : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf("dashboard created -> Settings page filled: median %.0f ms, min %.0f ms, max %.0f ms (n=%d)\n", median,
              sorted.front(), sorted.back(), rounds);
  return 0;
}
