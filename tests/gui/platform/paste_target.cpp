// A window with one text entry that takes the keyboard focus and prints "READY" once it
// has asked for it, then "TEXT:" and the entry's content on every change. Pastes land here.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void on_changed(GtkEditable* editable, gpointer) {
  std::printf("TEXT:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
  std::fflush(stdout);
}

gboolean take_focus(gpointer window) {
  GtkWidget* w = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(w);
  // No window manager gives the focus here: take it, and keep the pointer over us too.
  gdk_window_focus(gdk, GDK_CURRENT_TIME);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  gdk_device_warp(gdk_seat_get_pointer(seat), gdk_window_get_screen(gdk), x + 50, y + 20);
  gdk_display_sync(gdk_display_get_default());
  std::printf("READY\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
  gtk_window_move(GTK_WINDOW(window), 100, 100);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  g_timeout_add(100, take_focus, window);
  gtk_main();
  return 0;
}
