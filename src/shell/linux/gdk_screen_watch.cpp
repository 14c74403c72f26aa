#include "shell/screen_watch.h"

#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"

// Xlib defines macros (Status, None) that clash with our names: include it last.
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace tavrine::shell {
namespace {
constexpr auto kLogTarget = "tavrine_lib::shell::screens";

struct Watch {
  std::function<void()> on_change;
  guint pending = 0;  // the idle source that will report the changes seen so far
  std::vector<Atom> workarea_atoms;
};

// Watches live as long as the process; GTK holds raw pointers to them.
std::vector<std::unique_ptr<Watch>>& watches() {
  static std::vector<std::unique_ptr<Watch>> list;
  return list;
}

gboolean report(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  w->pending = 0;
  w->on_change();
  return G_SOURCE_REMOVE;
}

void schedule(Watch* w) {
  if (w->pending == 0) w->pending = g_idle_add(report, w);
}

void on_screen_signal(GdkScreen*, gpointer data) { schedule(static_cast<Watch*>(data)); }
void on_monitor_signal(GdkDisplay*, GdkMonitor*, gpointer data) { schedule(static_cast<Watch*>(data)); }

// Panels change the work area through root window properties, which GTK does not signal.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  const auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type == PropertyNotify) {
    for (Atom a : w->workarea_atoms)
      if (ev->xproperty.atom == a) schedule(w);
  }
  return GDK_FILTER_CONTINUE;
}

gboolean install(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_screen_get_default();
  if (!display || !screen) {
    LOG_WARN("No display to watch for screen changes");
    return G_SOURCE_REMOVE;
  }
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_screen_signal), w);
  g_signal_connect(screen, "size-changed", G_CALLBACK(on_screen_signal), w);
  g_signal_connect(display, "monitor-added", G_CALLBACK(on_monitor_signal), w);
  g_signal_connect(display, "monitor-removed", G_CALLBACK(on_monitor_signal), w);
  if (GDK_IS_X11_DISPLAY(display)) {
    w->workarea_atoms.push_back(gdk_x11_get_xatom_by_name_for_display(display, "_NET_WORKAREA"));
    // Per-monitor work areas that some window managers publish per desktop.
    for (const char* name : {"_GTK_WORKAREAS_D0", "_GTK_WORKAREAS_D1", "_GTK_WORKAREAS_D2", "_GTK_WORKAREAS_D3"})
      w->workarea_atoms.push_back(gdk_x11_get_xatom_by_name_for_display(display, name));
    GdkWindow* root = gdk_screen_get_root_window(screen);
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, on_root_event, w);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void watch_screen_changes(std::function<void()> on_change) {
  auto watch = std::make_unique<Watch>();
  watch->on_change = std::move(on_change);
  Watch* w = watch.get();
  {
    static std::mutex mu;
    std::lock_guard lock(mu);
    watches().push_back(std::move(watch));
  }
  // Runs at once on the main thread, else is carried there.
  g_main_context_invoke(nullptr, install, w);
}

}  // namespace tavrine::shell
