// The window drag that pages start: the window follows the pointer while the button is down.
#include "shell/linux/gtk_app_impl.h"

namespace tavrine::shell {

Status GtkAppHandle::Impl::start_dragging(std::string_view label) {
  Window* w = find(label);
  if (!w) return missing(label);
  GdkWindow* gdk = gtk_widget_get_window(w->gtk);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return {};
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk, nullptr, &mask);
  // The press may already be over by the time the page's request arrives.
  if (!(mask & GDK_BUTTON1_MASK)) return {};
  int rx = 0, ry = 0;
  gdk_device_get_position(pointer, nullptr, &rx, &ry);
  w->dragging = true;
  w->drag_root_x = rx;
  w->drag_root_y = ry;
  gtk_window_get_position(GTK_WINDOW(w->gtk), &w->drag_win_x, &w->drag_win_y);
  return {};
}

// GTK's own move-drag would take the pointer grab and the page would never see the
// button go up, so the window follows the pointer here while the page keeps its events.
gboolean GtkAppHandle::Impl::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->dragging) return FALSE;
  if (!(event->state & GDK_BUTTON1_MASK)) {
    w->dragging = false;
    return FALSE;
  }
  gtk_window_move(GTK_WINDOW(w->gtk), w->drag_win_x + static_cast<int>(event->x_root - w->drag_root_x),
                  w->drag_win_y + static_cast<int>(event->y_root - w->drag_root_y));
  return FALSE;
}

gboolean GtkAppHandle::Impl::on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event->button == 1) w->dragging = false;
  return FALSE;
}

}  // namespace tavrine::shell
