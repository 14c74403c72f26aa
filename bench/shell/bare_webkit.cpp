// The floor of this stack: plain GTK windows with WebKitGTK web views and nothing of
// ours, in the same configuration as bench_shell_windows (same page, sizes, transparency,
// ephemeral context, shared or own web process). Prints "ready" once every page loaded
// (with --close-second: a second after closing the second window).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Opens one or two web view windows on the same page and prints a line once the last load
// finishes. make_window raises the pending count for each view and on_load lowers it; at zero it
// reports at once, or first destroys the second window and reports from a timer. All of this runs
// on the GTK main loop, so the globals need no lock.
int g_pending = 0;
GtkWidget* g_second = nullptr;
bool g_close_second = false;

gboolean say_ready(gpointer) {
  std::printf("ready\n");
  // The process stays in gtk_main afterwards, and stdout on a pipe would hold the line back in its
  // buffer.
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // With two windows the count goes 2, 1, 0, and only the last finished load passes.
  if (--g_pending != 0) return;
  if (g_close_second && g_second) {
    gtk_widget_destroy(g_second);
    g_second = nullptr;
    g_timeout_add(1000, say_ready, nullptr);
    return;
  }
  say_ready(nullptr);
}

WebKitWebView* make_window(WebKitWebContext* context, WebKitWebView* related, const std::string& html, int w, int h,
                           bool transparent) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A related view shares the web process of the given one, so the context is used only when there
  // is none.
  GObject* obj = static_cast<GObject*>(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr)
                                               : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(obj);
  if (transparent) {
    // The visual has to be set before the window is realized, which show_all does below.
    gtk_widget_set_visual(win, gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)));
    gtk_widget_set_app_paintable(win, TRUE);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
    // A window that cannot be resized takes its size from its content's request, not from a
    // default size.
    gtk_widget_set_size_request(GTK_WIDGET(view), w, h);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else {
    gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  // Both windows are counted before gtk_main dispatches a finished load, so the first page cannot
  // bring the count to zero early.
  ++g_pending;
  webkit_web_view_load_html(view, html.c_str(), "file:///bench/");
  gtk_widget_show_all(win);
  if (!transparent) g_second = win;
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  int windows = 1;
  bool own_process = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--windows") && i + 1 < argc) windows = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--own-process")) own_process = true;
    if (!std::strcmp(argv[i], "--close-second")) g_close_second = true;
  }
  gtk_init(&argc, &argv);
  std::ifstream in(BENCH_PAGE);
  std::stringstream s;
  s << in.rdbuf();
  const std::string html = s.str();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitWebView* first = make_window(context, nullptr, html, 310, 120, true);
  if (windows > 1) make_window(context, own_process ? nullptr : first, html, 820, 636, false);
  gtk_main();
  return 0;
}
