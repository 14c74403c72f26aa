// The main loop's largest stall while the microphone and dictionary commands run.
//   main_loop_stall [rounds]
// A GLib main loop carries a 10 ms timer that records its largest gap. From that loop, as the
// shell's bridge does, each round dispatches: a dictionary pull from the service stand-in that
// answers after 2 s, a capture start, the dictionary edits and reads, the transcript log, the
// capture stop (a second of sound from our own PulseAudio's pipe-source microphone), and a level
// test's start, level and stop. The round ends when every command has answered.
#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/dictionary_commands.h"
#include "app/mic_commands.h"
#include "app/task_pool.h"
#include "base/log.h"
#include "fixtures.h"
#include "pulse_server.h"
#include "stall_world.h"
#include "shell/fake/fake_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace tavrine;
using SteadyClock = std::chrono::steady_clock;
using Value = nlohmann::ordered_json;
using Json = nlohmann::json;

double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Step {
  int after_ms;  // after the previous step
  const char* command;
  Json args;
};

struct Round {
  GMainLoop* loop = nullptr;
  app::CommandDispatcher* dispatcher = nullptr;
  audio::test::PulseServer::PipeSource* mic = nullptr;
  std::vector<Step> steps;
  std::size_t next = 0;
  std::atomic<int> pending = 0;
  std::mutex mu;
  std::map<std::string, double> answer_ms;  // slowest answer per command
  std::vector<std::string> errors;
  SteadyClock::time_point last_tick;
  double max_gap_ms = 0;
  double max_dispatch_ms = 0;  // the longest a dispatch kept the loop
};

gboolean tick(gpointer data) {
  auto& r = *static_cast<Round*>(data);
  const auto now = SteadyClock::now();
  r.max_gap_ms = std::max(r.max_gap_ms, ms_between(r.last_tick, now));
  r.last_tick = now;
  return G_SOURCE_CONTINUE;
}

gboolean run_step(gpointer data);

void schedule_next(Round& r) {
  if (r.next < r.steps.size()) g_timeout_add(static_cast<guint>(r.steps[r.next].after_ms), run_step, &r);
}

gboolean run_step(gpointer data) {
  auto& r = *static_cast<Round*>(data);
  const Step& step = r.steps[r.next++];
  const std::string name = step.command;
  if (name == "cmd_start_mic_capture") {
    // A second of sound arrives while the capture runs.
    std::thread([mic = r.mic] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      audio::test::PulseServer::feed(*mic, std::vector<float>(48000, 0.1f));
    }).detach();
  }
  ++r.pending;
  const auto sent = SteadyClock::now();
  r.dispatcher->dispatch(name, step.args, [&r, name, sent](Result<Value> answer) {
    const double took = ms_between(sent, SteadyClock::now());
    std::lock_guard lock(r.mu);
    r.answer_ms[name] = std::max(r.answer_ms[name], took);
    if (!answer.ok()) r.errors.push_back(name + ": " + answer.error());
    --r.pending;
  });
  r.max_dispatch_ms = std::max(r.max_dispatch_ms, ms_between(sent, SteadyClock::now()));
  schedule_next(r);
  return G_SOURCE_REMOVE;
}

gboolean check_done(gpointer data) {
  auto& r = *static_cast<Round*>(data);
  if (r.next < r.steps.size() || r.pending > 0) return G_SOURCE_CONTINUE;
  g_main_loop_quit(r.loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path().string());

  bench::StallWorld world;
  if (!world.start(home.path())) return 1;

  shell::FakeAppHandle app;
  app::ThreadPool tasks(app::kCommandWorkers);
  app::CommandDispatcher dispatcher{app::CommandServices{}};
  app::provide_mic_commands(dispatcher, app);
  app::provide_dictionary_commands(dispatcher, app, tasks);

  const std::vector<Step> script = {
      {0, "cmd_sync_dictionary_pull", Json::object()},
      {50, "cmd_start_mic_capture", {{"device", "Bench_Microphone"}}},
      {0, "cmd_get_dictionary", Json::object()},
      {0, "cmd_add_dictionary_entry", {{"term", "Kubernetes"}}},
      {0, "cmd_toggle_dictionary_entry", {{"term", "Kubernetes"}}},
      {0, "cmd_get_transcript_log", {{"days", 7}}},
      {1500, "cmd_stop_mic_capture", Json::object()},
      {50, "cmd_start_mic_test", {{"device", "Bench_Microphone"}}},
      {300, "cmd_get_mic_level", Json::object()},
      {0, "cmd_stop_mic_test", Json::object()},
      {0, "cmd_remove_dictionary_entry", {{"term", "Kubernetes"}}},
  };

  std::vector<double> gaps;
  std::map<std::string, double> slowest;
  double worst_dispatch = 0;
  for (int i = 0; i < rounds; ++i) {
    Round r;
    r.loop = g_main_loop_new(nullptr, FALSE);
    r.dispatcher = &dispatcher;
    r.mic = &world.mic;
    r.steps = script;
    r.last_tick = SteadyClock::now();
    const guint timer = g_timeout_add(10, tick, &r);
    schedule_next(r);
    const guint done = g_timeout_add(20, check_done, &r);
    g_main_loop_run(r.loop);
    g_source_remove(timer);
    (void)done;
    g_main_loop_unref(r.loop);
    for (const auto& e : r.errors) fmt::print(stderr, "round {}: {}\n", i + 1, e);
    gaps.push_back(r.max_gap_ms);
    worst_dispatch = std::max(worst_dispatch, r.max_dispatch_ms);
    for (const auto& [name, ms] : r.answer_ms) slowest[name] = std::max(slowest[name], ms);
    fmt::print("round {}: largest gap of the 10 ms timer {:.1f} ms, longest dispatch {:.2f} ms\n", i + 1,
               r.max_gap_ms, r.max_dispatch_ms);
  }
  fmt::print("\nslowest answer per command (ms, answered off the main loop where it waits):\n");
  for (const auto& [name, ms] : slowest) fmt::print("  {:<30} {:8.1f}\n", name, ms);
  const double worst = *std::max_element(gaps.begin(), gaps.end());
  fmt::print("\nlargest main-loop gap over {} rounds: {:.1f} ms (target: none over 50 ms); longest dispatch {:.2f} ms\n",
             rounds, worst, worst_dispatch);
  return worst > 50 ? 2 : 0;
}
