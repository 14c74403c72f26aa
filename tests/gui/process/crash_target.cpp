// A process that crashes the way the program can: the crash hook installed first, as at
// start-up, then GTK and a web view with a running page (the JavaScript engine puts its own
// fatal-signal handlers in front of ours), then the fault named on the command line.
//   crash_target segv   a null pointer write on the main thread
//   crash_target heap   a corrupted heap that the allocator detects with its lock held
//   crash_target setup  the shell's setup hook fails, with a helper thread running
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/crash_report.h"
#include "base/thread.h"
#include "shell/embedded.h"
#include "shell/linux/gtk_app.h"
#include "shell/packaged_context.h"

namespace {

std::string g_fault;

[[gnu::noinline]] void write_through_null() {
  static volatile std::uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 1;
}

[[gnu::noinline]] void corrupt_the_heap() {
  // A chunk too large for the per-thread cache, between two chunks in use, goes to the
  // unsorted bin when freed; with its size field broken, the next large request finds it
  // there and aborts inside the allocator, whose arena lock it holds.
  constexpr std::size_t kSize = 2000, kChunk = 2016;
  char *before, *freed, *after;
  do {  // three neighbours, so that the freed one merges with neither
    before = static_cast<char*>(std::malloc(kSize));
    freed = static_cast<char*>(std::malloc(kSize));
    after = static_cast<char*>(std::malloc(kSize));
  } while (freed != before + kChunk || after != freed + kChunk);
  std::free(freed);
  *reinterpret_cast<volatile std::size_t*>(freed - sizeof(std::size_t)) = 0x8;  // a store the compiler must keep
  void* again = std::malloc(3000);
  std::printf("heap not corrupted? %p\n", again);
}

void crash() {
  std::printf("CRASHING\n");
  std::fflush(stdout);
  if (g_fault == "segv") write_through_null();
  if (g_fault == "heap") corrupt_the_heap();
  std::exit(3);
}

}  // namespace

// The program's own shell whose setup fails. Static teardown would run under the helper
// thread; here it ends the process with a status of its own, so that a test sees it ran.
int setup_fails() {
  std::atexit([] {
    std::fputs("static teardown ran\n", stderr);
    std::_Exit(9);
  });
  using namespace tavrine;
  static shell::PackagedContext context = shell::assemble_context(shell::frontend_assets());
  shell::ShellConfig config;
  config.context = &context;
  config.start_logging = false;
  config.setup = [](shell::AppHandle&) -> Status {
    auto worker = spawn_thread({"key-monitor-init", 0}, [] {
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::printf("CRASHING\n");
    std::fflush(stdout);
    return Err("the tray icon could not be created");
  };
  auto app = shell::GtkAppHandle::create(std::move(config));
  if (!app.ok()) return 5;
  return (*app)->run();
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_fault = argv[1];
  tavrine::app::install_panic_hook();
  if (g_fault == "setup") return setup_fails();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_evaluate_javascript(
                         v, "document.title", -1, nullptr, nullptr, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           JSCValue* value =
                               webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                           if (value) g_object_unref(value);
                           std::printf("READY\n");
                           std::fflush(stdout);
                           crash();
                         },
                         nullptr);
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<title>t</title><script>let n = 1 + 1;</script>", nullptr);
  gtk_main();
  return 4;
}
