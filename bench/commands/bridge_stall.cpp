// The main loop's largest stall while a page drives the settings, microphone and dictionary
// commands through the shell's bridge.
//   bridge_stall [rounds]
// The real GTK shell shows a page in a WebKitGTK window; its command table answers through
// the application's dispatcher, as the program's does. A 10 ms GLib timer on the shell's loop
// records its largest gap while each round's script, run in the page with __HOST__ invoke,
// lists the devices, saves every setting, reads and switches start at login twice, starts and
// stops a key capture, pulls the dictionary from a stand-in that answers after 2 s, starts a
// capture on our own PulseAudio's microphone (fed a second of sound), edits the dictionary and
// stops the capture, then runs a level test. The round ends when every call has answered.
#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/dictionary_commands.h"
#include "app/mic_commands.h"
#include "app/settings_commands.h"
#include "app/shared_state.h"
#include "app/task_pool.h"
#include "fixtures.h"
#include "pulse_server.h"
#include "stall_world.h"
#include "shell/embedded.h"
#include "shell/linux/gtk_app.h"
#include "support/bench_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::shell {
std::span<const AssetEntry> bench_pages();
}

namespace {

using namespace tavrine;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Gap {
  SteadyClock::time_point last;
  double max_ms = 0;
};

gboolean tick(gpointer data) {
  auto& g = *static_cast<Gap*>(data);
  const auto now = SteadyClock::now();
  g.max_ms = std::max(g.max_ms, ms_between(g.last, now));
  g.last = now;
  return G_SOURCE_CONTINUE;
}

// One round, run in the page. Each call's time to its answer is kept; a failed call is
// listed with its error. The key capture is stopped while it waits, so its rejection counts
// as its answer.
constexpr const char* kRound = R"JS(
const invoke = __HOST__.ipc.invoke;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const calls = [];
const took = {};
const call = (name, args) => {
  const sent = performance.now();
  const p = invoke(name, args || {}).then(() => null, (e) => name + ': ' + e)
    .then((err) => { took[name] = Math.max(took[name] || 0, performance.now() - sent); return err; });
  calls.push(p);
  return p;
};
call('cmd_sync_dictionary_pull');
call('cmd_list_input_devices');
await pause(50);
call('cmd_start_mic_capture', {device: 'Bench_Microphone'});
call('cmd_get_autostart');
call('cmd_toggle_autostart', {enabled: true});
call('cmd_save_lang', {lang: 'de'});
call('cmd_save_mute', {mute: false});
call('cmd_save_device', {device: 'Bench_Microphone'});
call('cmd_save_stt_model', {model: 'auto'});
call('cmd_save_activation_key', {key: 'right-alt'});
const capture = invoke('cmd_start_key_capture', {}).then(() => null, () => null);
call('cmd_get_dictionary');
call('cmd_add_dictionary_entry', {term: 'Kubernetes'});
call('cmd_toggle_dictionary_entry', {term: 'Kubernetes'});
call('cmd_get_transcript_log', {days: 7});
await pause(200);
call('cmd_stop_key_capture');
calls.push(capture);
call('cmd_toggle_autostart', {enabled: false});
call('cmd_save_lang', {lang: 'en'});
call('cmd_save_device', {device: null});
call('cmd_save_activation_key', {key: 'right-control'});
call('cmd_list_input_devices');
await pause(1300);
call('cmd_stop_mic_capture');
await pause(50);
call('cmd_start_mic_test', {device: 'Bench_Microphone'});
await pause(300);
call('cmd_get_mic_level');
call('cmd_stop_mic_test');
call('cmd_remove_dictionary_entry', {term: 'Kubernetes'});
const errors = (await Promise.all(calls)).filter((e) => e);
return {errors, took};
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  env.set("XDG_DATA_HOME", (home / "data").string());
  env.set("XDG_CACHE_HOME", (home / "cache").string());

  bench::StallWorld world;
  if (!world.start(home / "config")) return 1;

  app::SharedState shared;
  app::ThreadPool tasks(app::kCommandWorkers);
  app::CommandServices services;
  services.shared = &shared;
  services.tasks = &tasks;
  std::optional<app::CommandDispatcher> dispatcher;
  std::map<std::string, double> held;  // the longest a command's dispatch kept the loop

  // The shell's table answers through the dispatcher, as the program's does.
  shell::CommandTable table;
  for (const auto& info : app::command_registry()) {
    table.add(std::string(info.name), [&dispatcher, &held](shell::Invocation& call) {
      const auto start = SteadyClock::now();
      dispatcher->dispatch(call.command, call.args, [responder = call.responder](Result<nlohmann::ordered_json> answer) {
        if (answer.ok()) responder.resolve(*answer);
        else responder.reject(answer.error());
      });
      double& most = held[call.command];
      most = std::max(most, ms_between(start, SteadyClock::now()));
    });
  }
  static shell::PackagedContext context = shell::assemble_context(shell::bench_pages());
  auto created = bench::create_bench_shell(context, std::move(table));
  if (!created.ok()) {
    fmt::print(stderr, "{}\n", created.error());
    return 1;
  }
  shell::GtkAppHandle& app = **created;
  dispatcher.emplace(services);
  app::provide_mic_commands(*dispatcher, app);
  app::provide_dictionary_commands(*dispatcher, app, tasks);
  app::provide_settings_commands(*dispatcher, app::system_settings_deps(app, shared, tasks));
  app.start();

  shell::WindowSpec spec;
  spec.label = "dashboard";
  spec.title = "tavrine";
  spec.size = {820, 636};
  if (!app.create_window(spec).ok() || !bench::pump_until([&] { return app.page_loaded_for_test("dashboard"); }, 30s)) {
    fmt::print(stderr, "the page did not load\n");
    return 1;
  }

  // The same loop with the page idle, for the machine's own share of the gaps.
  {
    Gap idle{SteadyClock::now()};
    const guint timer = g_timeout_add(10, tick, &idle);
    const auto until = SteadyClock::now() + 3s;
    bench::pump_until([&] { return SteadyClock::now() > until; }, 10s);
    g_source_remove(timer);
    fmt::print("idle page, 3 s: largest gap of the 10 ms timer {:.1f} ms\n", idle.max_ms);
  }

  std::vector<double> gaps;
  std::map<std::string, double> slowest;
  for (int i = 0; i < rounds; ++i) {
    // A second of sound arrives while the capture runs.
    std::thread feeder([&mic = world.mic] {
      std::this_thread::sleep_for(300ms);
      audio::test::PulseServer::feed(mic, std::vector<float>(48000, 0.1f));
    });
    Gap gap{SteadyClock::now()};
    const guint timer = g_timeout_add(10, tick, &gap);
    std::optional<Result<std::string>> out;
    app.evaluate_for_test("dashboard", kRound, [&](Result<std::string> r) { out.emplace(std::move(r)); });
    const bool answered = bench::pump_until([&] { return out.has_value(); }, 60s);
    g_source_remove(timer);
    feeder.join();
    if (!answered || !out->ok()) {
      fmt::print(stderr, "round {}: {}\n", i + 1, answered ? out->error() : "no answer from the page");
      return 1;
    }
    const auto result = nlohmann::json::parse(**out);
    for (const auto& e : result["errors"]) fmt::print(stderr, "round {}: {}\n", i + 1, e.get<std::string>());
    for (const auto& [name, ms] : result["took"].items()) slowest[name] = std::max(slowest[name], ms.get<double>());
    gaps.push_back(gap.max_ms);
    fmt::print("round {}: largest gap of the 10 ms timer {:.1f} ms\n", i + 1, gap.max_ms);
  }
  fmt::print("\nper command: slowest answer through the bridge, longest dispatch on the loop (ms):\n");
  for (const auto& [name, ms] : slowest) fmt::print("  {:<30} {:8.1f} {:8.2f}\n", name, ms, held[name]);
  std::vector<double> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                          : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  fmt::print("\nlargest main-loop gap per round over {} rounds: median {:.1f} ms, max {:.1f} ms (target: none over 50 ms)\n",
             rounds, median, sorted.back());
  world.pulse.unload(world.mic);
  return sorted.back() > 50 ? 2 : 0;
}
