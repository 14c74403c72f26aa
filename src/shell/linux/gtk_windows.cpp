// Windows: creation from their spec, the window signals, geometry and the screens.
#include <gdk/gdkx.h>
#include <malloc.h>
// Xlib names its status type with a macro, which would swallow ours.
#undef Status

#include <algorithm>

#include "shell/linux/gtk_app_impl.h"

namespace tavrine::shell {

// The records belong to `windows`; a pointer returned here dangles once on_destroy erases its
// entry, so look the label up again instead of keeping it. Null means no window matches.
GtkAppHandle::Impl::Window* GtkAppHandle::Impl::find(std::string_view label) {
  for (auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

GtkAppHandle::Impl::Window* GtkAppHandle::Impl::find_by_view(WebKitWebView* view) {
  for (auto& w : windows)
    if (w->view == view) return w.get();
  return nullptr;
}

GtkAppHandle::Impl::Window* GtkAppHandle::Impl::find_by_content(WebKitUserContentManager* content) {
  for (auto& w : windows)
    if (w->content == content) return w.get();
  return nullptr;
}

Status GtkAppHandle::Impl::missing(std::string_view label) {
  return Err("no window labelled '" + std::string(label) + "'");
}

// Refuses a duplicate label because find stops at the first match and a second window could never
// be reached by name. The record is filled first, then the view, the GTK window and the signals,
// and only then does it join `windows` and start loading.
Status GtkAppHandle::Impl::create(const WindowSpec& spec) {
  if (spec.label.empty()) return Err("a window needs a label");
  if (find(spec.label)) return Err("a window labelled '" + spec.label + "' already exists");
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->spec = spec;
  w->owner = this;

  // Comes before the window setup because the size request, the background color and the container
  // below all need w->view.
  make_web_view(*w);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->gtk = win;
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), spec.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), spec.focused && spec.focusable);
  gtk_window_set_accept_focus(GTK_WINDOW(win), spec.focusable);
  // The setting belongs to GTK's default settings object, not to this window, so one spec with
  // dark_theme switches the whole application. A spec without it leaves the setting as it is.
  if (spec.dark_theme) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // Adding 0.5 before the cast rounds to the nearest unit: 799.6 becomes 800 and 800.4 stays 800.
  const int width = static_cast<int>(spec.size.width + 0.5), height = static_cast<int>(spec.size.height + 0.5);
  // GTK sizes a window that is not resizable from what its content requests and ignores the
  // default size, so the fixed size is put on the view instead.
  if (spec.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
  }
  if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_size->width + 0.5);
    hints.min_height = static_cast<int>(spec.min_size->height + 0.5);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.transparent) {
    // The visual has to be chosen before the window is realized. A screen without an RGBA visual
    // returns null, and the window then keeps its ordinary visual.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
    // Keeps GTK from painting the theme's background behind the page; the view's own background is
    // cleared separately below.
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (spec.background) {
    // GdkRGBA channels run from 0 to 1, so a channel of 51 becomes 0.2. A transparent window never
    // gets here, as it ignores spec.background.
    GdkRGBA bg{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
               spec.background->a / 255.0};
    webkit_web_view_set_background_color(w->view, &bg);
  }
  // Centering wins when the spec also gives a position.
  if (spec.centered) {
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  } else if (spec.position) {
    gtk_window_move(GTK_WINDOW(win), static_cast<int>(spec.position->x), static_cast<int>(spec.position->y));
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

  // The signals keep this pointer as their data. The record lives on the heap, so moving the
  // unique_ptr into `windows`, or growing that list later, does not change its address; on_destroy
  // disconnects the handlers before freeing it.
  Window* raw = w.get();
  g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), raw);
  g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_destroy), raw);
  g_signal_connect(win, "configure-event", G_CALLBACK(&Impl::on_configure), raw);
  connect_web_view(*raw);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(&Impl::on_motion), raw);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_release), raw);
  // Stored before the load starts, so lookups by label, view or content already find the window
  // when the page begins to run.
  windows.push_back(std::move(w));

  webkit_web_view_load_uri(raw->view, page_uri(spec.page).c_str());
  if (spec.visible) {
    gtk_widget_show_all(win);
    if (spec.focused) gtk_widget_grab_focus(GTK_WIDGET(raw->view));
  } else {
    // Marks just the view as visible; the window itself stays off the screen until something like
    // show_window shows it.
    gtk_widget_show(GTK_WIDGET(raw->view));
  }
  return {};
}

// Reached when the user or the window manager asks to close. Returning FALSE lets GTK's default
// handling destroy the window, which leads on to on_destroy.
gboolean GtkAppHandle::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  RunEvent ev = run_event_of(RunEvent::Kind::WindowCloseRequested, w->label);
  w->owner->run_event(ev);
  return FALSE;  // closing itself is never prevented
}

void GtkAppHandle::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl* impl = w->owner;
  // Copied because erasing the record frees its label, which the destroyed event still needs.
  const std::string label = w->label;
  // WebKit may hold the view past its window; no late signal may reach the freed record.
  g_signal_handlers_disconnect_by_data(w->content, impl);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->gtk, w);
  // Gives up the record's reference only after the handlers are disconnected, since disconnecting
  // needs a live object.
  g_object_unref(w->content);
  for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
    if (it->get() == w) {
      // Frees the record: `w` must not be used past this point, only `impl` and the copied label.
      impl->windows.erase(it);
      break;
    }
  }
  // Sent after the erase, so code handling the event no longer finds the label and could create a
  // window under it again.
  RunEvent ev = run_event_of(RunEvent::Kind::WindowDestroyed, label);
  impl->run_event(ev);
  // A page's assets and messages passed through this process's heap; once the window's
  // remaining work has settled, the freed pages go back to the system.
  g_timeout_add_seconds(
      1,
      [](gpointer) -> gboolean {
        // The callback captures nothing and gets a null data pointer, so it does not matter what
        // else has been freed in that second. G_SOURCE_REMOVE makes it run once per destroyed
        // window.
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Checked after the destroyed event, so a window opened while handling that event keeps the
  // application running. The `quitting` test stops windows torn down during a quit from asking for
  // an exit again. A handler can set prevent_exit to stay alive with no windows.
  if (impl->windows.empty() && !impl->quitting) {
    RunEvent exit = run_event_of(RunEvent::Kind::ExitRequested);
    impl->run_event(exit);
    if (!exit.prevent_exit) impl->quit(0);
  }
}

// GTK sends this for size changes as well as moves, so the last position is compared first and a
// pure resize delivers nothing. Positions are compared in logical units but sent in device pixels:
// at scale 2, (100, 50) goes out as x 200, y 100.
gboolean GtkAppHandle::Impl::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  if (!w->last_position || w->last_position->first != x || w->last_position->second != y) {
    w->last_position = std::pair{x, y};
    const int scale = gtk_widget_get_scale_factor(widget);
    w->owner->deliver_event("host://move", {{"x", x * scale}, {"y", y * scale}});
  }
  // FALSE lets GTK's own handler see the event, which it needs to lay the window out at a new
  // size.
  return FALSE;
}

// Decides from the state the window manager last reported. Maximizing is only a request, so the
// state may not have changed yet when this returns.
Status GtkAppHandle::Impl::toggle_maximize(std::string_view label) {
  Window* w = find(label);
  if (!w) return missing(label);
  if (gtk_window_is_maximized(GTK_WINDOW(w->gtk))) gtk_window_unmaximize(GTK_WINDOW(w->gtk));
  else gtk_window_maximize(GTK_WINDOW(w->gtk));
  return {};
}

// Sizes are rounded as in create. The resize takes effect at GTK's next layout, so a shown
// window's new size is also noted in pending_size for a set_window_position call that follows.
Status GtkAppHandle::Impl::set_size(std::string_view label, LogicalSize size) {
  Window* w = find(label);
  if (!w) return missing(label);
  const int width = static_cast<int>(size.width + 0.5), height = static_cast<int>(size.height + 0.5);
  // A fixed-size window follows its content's request, as in create, so the resize alone would not
  // change it.
  if (!w->spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
  if (w->spec.resizable && w->spec.min_size) {
    // A page may ask for less than the window's minimum (the dashboard's sign-in screen):
    // the minimum gives way rather than clip the page, and returns with a larger size.
    GdkGeometry hints{};
    // With a minimum width of 800, asking for 400 lowers the hint to 400, and asking for 1000
    // later puts it back to 800. The stored spec is never changed, so the original minimum is not
    // lost.
    hints.min_width = std::min(width, static_cast<int>(w->spec.min_size->width + 0.5));
    hints.min_height = std::min(height, static_cast<int>(w->spec.min_size->height + 0.5));
    gtk_window_set_geometry_hints(GTK_WINDOW(w->gtk), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_resize(GTK_WINDOW(w->gtk), width, height);
  // A window that is not mapped needs no note: GTK applies the size and position together when it
  // is first shown.
  if (gtk_widget_get_mapped(w->gtk)) w->pending_size = std::pair{width, height};
  return {};
}

// Presenting raises the window, and also shows it if it was hidden; the grab then moves the
// keyboard focus inside it to the page.
Status GtkAppHandle::Impl::set_focus(std::string_view label) {
  Window* w = find(label);
  if (!w) return missing(label);
  gtk_window_present_with_time(GTK_WINDOW(w->gtk), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

// GTK may only be used from the main thread. on_main returns the lambda's own result, so the
// caller waits for it and the arguments captured by reference outlive their use; the other methods
// here rely on the same.
Status GtkAppHandle::create_window(const WindowSpec& spec) {
  return impl_->on_main([&]() -> Status { return impl_->create(spec); });
}

bool GtkAppHandle::has_window(std::string_view label) {
  return impl_->on_main([&] { return impl_->find(label) != nullptr; });
}

Status GtkAppHandle::show_window(std::string_view label) {
  return impl_->on_main([&]() -> Status {
    auto* w = impl_->find(label);
    if (!w) return Impl::missing(label);
    gtk_widget_show_all(w->gtk);
    return {};
  });
}

Status GtkAppHandle::focus_window(std::string_view label) {
  return impl_->on_main([&]() -> Status { return impl_->set_focus(label); });
}

Status GtkAppHandle::close_window(std::string_view label) {
  return impl_->on_main([&]() -> Status {
    auto* w = impl_->find(label);
    if (!w) return Impl::missing(label);
    // Destroying a widget from code emits no delete-event, so on_delete does not run and the close
    // request has to be announced here.
    RunEvent ev = run_event_of(RunEvent::Kind::WindowCloseRequested, w->label);
    impl_->run_event(ev);
    // The destroy signal runs on_destroy before this returns, so `w` is freed by then.
    gtk_widget_destroy(w->gtk);
    return {};
  });
}

Status GtkAppHandle::set_window_size(std::string_view label, LogicalSize size) {
  return impl_->on_main([&]() -> Status { return impl_->set_size(label, size); });
}

Status GtkAppHandle::set_window_position(std::string_view label, LogicalPosition position) {
  return impl_->on_main([&]() -> Status {
    auto* w = impl_->find(label);
    if (!w) return Impl::missing(label);
    // Positions are cut toward zero, not rounded as sizes are: 10.9 gives 10 and -10.9 gives -10.
    const int x = static_cast<int>(position.x), y = static_cast<int>(position.y);
    GdkWindow* gdk = gtk_widget_get_window(w->gtk);
    // Taking the size out of the record ensures that one set_size is combined with at most one
    // move, even if the branch below is not taken.
    const auto size = std::exchange(w->pending_size, std::nullopt);
    if (size && gdk && gtk_widget_get_mapped(w->gtk)) {
      // A shown window moves at once but takes a new size only at GTK's next layout. Sent
      // as one request, the pointer never meets the window in between (moved, old size),
      // which would give the page a stray leave and enter. A fixed-size window's hints
      // still name the old size until that layout, and a window manager holds a request
      // to them, so they go first.
      if (!w->spec.resizable) {
        GdkGeometry hints{};
        // Equal minimum and maximum are how X hints express a fixed size: for a pending 400 by
        // 300, both limits are set to exactly that.
        hints.min_width = hints.max_width = size->first;
        hints.min_height = hints.max_height = size->second;
        gdk_window_set_geometry_hints(gdk, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      }
      gdk_window_move_resize(gdk, x, y, size->first, size->second);
      return {};
    }
    gtk_window_move(GTK_WINDOW(w->gtk), x, y);
    return {};
  });
}

Status GtkAppHandle::set_always_on_top(std::string_view label, bool on_top) {
  return impl_->on_main([&]() -> Status {
    auto* w = impl_->find(label);
    if (!w) return Impl::missing(label);
    gtk_window_set_keep_above(GTK_WINDOW(w->gtk), on_top);
    return {};
  });
}

// GTK reports logical units and this returns device pixels, so an 800 by 600 window at scale 2 has
// an inner size of 1600 by 1200.
Result<WindowGeometry> GtkAppHandle::window_geometry(std::string_view label) {
  return impl_->on_main([&]() -> Result<WindowGeometry> {
    auto* w = impl_->find(label);
    if (!w) return Err("no window labelled '" + std::string(label) + "'");
    const int scale = gtk_widget_get_scale_factor(w->gtk);
    WindowGeometry g;
    g.scale_factor = scale;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w->gtk), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->gtk), &width, &height);
    g.inner_size = {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
    g.outer_position = {x * scale, y * scale};
    g.outer_size = g.inner_size;
    // The frame extents include the window manager's title bar and borders. Before the window is
    // realized there is no GdkWindow, and the outer values stay equal to the inner size and GTK's
    // own position.
    if (GdkWindow* gdk = gtk_widget_get_window(w->gtk)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      g.outer_position = {frame.x * scale, frame.y * scale};
      g.outer_size = {static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
    }
    return g;
  });
}

namespace {
// Scales by this monitor's own factor, so every value is in device pixels. The work area is the
// part of the monitor left over by panels and docks.
Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  // GDK may return null for a monitor whose model it does not know.
  out.name = model ? model : "";
  out.scale_factor = scale;
  out.position = {geo.x * scale, geo.y * scale};
  out.size = {static_cast<std::uint32_t>(geo.width * scale), static_cast<std::uint32_t>(geo.height * scale)};
  out.work_area_position = {work.x * scale, work.y * scale};
  out.work_area_size = {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)};
  return out;
}
}  // namespace

std::vector<Monitor> GtkAppHandle::monitors() {
  return impl_->on_main([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    return out;
  });
}

std::optional<Monitor> GtkAppHandle::primary_monitor() {
  return impl_->on_main([]() -> std::optional<Monitor> {
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    // A display need not have a primary monitor configured, so callers must handle an empty
    // result.
    if (!m) return std::nullopt;
    return monitor_of(m);
  });
}

// The result stays in logical units across the whole desktop, unlike window_geometry, which
// multiplies by the scale. It is empty when the display has no seat or no pointer.
std::optional<LogicalPosition> GtkAppHandle::pointer_position() {
  return impl_->on_main([]() -> std::optional<LogicalPosition> {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
  });
}

// Zero stands for an unknown label or a window not yet realized, which has no X id. The macro is
// valid only when GDK runs on its X11 backend.
unsigned long GtkAppHandle::x11_window_for_test(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w || !gtk_widget_get_window(w->gtk)) return 0;
  return GDK_WINDOW_XID(gtk_widget_get_window(w->gtk));
}

}  // namespace tavrine::shell
