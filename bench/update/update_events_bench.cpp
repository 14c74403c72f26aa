// The main-thread cost of "update-download-progress" in the real shell: a window with a page
// that listens for it, N events sent from a worker thread as a download sends them, and the
// main thread's CPU time from the first to the last delivery, per event.
// Usage (under a display): update_events_bench [events]
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/update_commands.h"
#include "shell/linux/gtk_app.h"

namespace tavrine::shell {
std::span<const AssetEntry> bench_pages();
}

namespace {
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace tavrine;
  static const int events = argc > 1 ? std::atoi(argv[1]) : 400;
  static shell::PackagedContext context = shell::assemble_context(shell::bench_pages());
  shell::ShellConfig config;
  config.context = &context;
  config.start_logging = false;
  config.on_run_event = [](shell::AppHandle&, shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::ExitRequested) ev.prevent_exit = true;
  };
  auto app = shell::GtkAppHandle::create(std::move(config));
  if (!app.ok()) return std::fprintf(stderr, "%s\n", app.error().c_str()), 1;
  static shell::GtkAppHandle* handle = app->get();
  shell::WindowSpec window;
  window.label = "dashboard";
  window.title = "tavrine";
  window.size = {820, 636};
  if (!handle->create_window(window).ok()) return 1;

  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the page has loaded
    static double start = 0;
    handle->run_on_main([] { start = thread_cpu_ms(); });
    const std::uint64_t total = std::uint64_t(events) * 128 * 1024;
    for (int i = 1; i <= events; ++i)
      handle->emit("update-download-progress", app::progress_payload(std::uint64_t(i) * 128 * 1024, total));
    handle->run_on_main([] {
      const double spent = thread_cpu_ms() - start;
      std::printf("%d progress events: main thread %.1f ms CPU, %.3f ms per event\n", events, spent, spent / events);
      std::fflush(stdout);
      std::_Exit(0);
    });
  }).detach();
  return handle->run();
}
