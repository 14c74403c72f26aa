// Our shell with the windows of the memory study: the pill (310 x 120, transparent, no
// frame) and, with --windows 2, a second opaque 820 x 636 window, sharing the pill's web
// process unless --own-process. Prints "ready" once every page has loaded, then idles
// until it is ended. With --close-second the second window is closed once loaded, and
// "ready" comes a second after that, for the memory left behind.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "shell/linux/gtk_app.h"

namespace tavrine::shell {
std::span<const AssetEntry> bench_pages();
}

int main(int argc, char** argv) {
  using namespace tavrine::shell;
  int windows = 1;
  bool own_process = false;
  static bool close_second = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--windows") && i + 1 < argc) windows = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--own-process")) own_process = true;
    if (!std::strcmp(argv[i], "--close-second")) close_second = true;
  }
  static PackagedContext context = assemble_context(bench_pages());
  ShellConfig config;
  config.context = &context;
  config.start_logging = false;
  config.on_run_event = [](AppHandle&, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::ExitRequested) ev.prevent_exit = true;
  };
  auto app = GtkAppHandle::create(std::move(config));
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  static GtkAppHandle* handle = app->get();
  WindowSpec pill;
  pill.label = "pill";
  pill.title = "tavrine";
  pill.size = {310, 120};
  pill.position = LogicalPosition{400, 600};
  pill.decorations = false;
  pill.resizable = false;
  pill.transparent = true;
  pill.always_on_top = true;
  pill.focused = false;
  if (!handle->create_window(pill).ok()) return 1;
  if (windows > 1) {
    WindowSpec second;
    second.label = "dashboard";
    second.title = "tavrine";
    second.size = {820, 636};
    second.centered = true;
    second.background = Rgba{15, 15, 15, 255};
    second.own_web_process = own_process;
    if (!handle->create_window(second).ok()) return 1;
  }
  static int wanted = windows;
  g_timeout_add(2, [](gpointer) -> gboolean {
    const bool ready = handle->page_loaded_for_test("pill") && (wanted < 2 || handle->page_loaded_for_test("dashboard"));
    if (!ready) return G_SOURCE_CONTINUE;
    if (close_second && wanted > 1) {
      (void)handle->close_window("dashboard");
      g_timeout_add(1000, [](gpointer) -> gboolean {
        std::printf("ready\n");
        std::fflush(stdout);
        return G_SOURCE_REMOVE;
      }, nullptr);
      return G_SOURCE_REMOVE;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }, nullptr);
  return handle->run();
}
