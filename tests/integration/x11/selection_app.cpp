// A focused window holding a selection, as the frontmost application of a capture: a GtkEntry
// whose whole text is selected and which copies on Control+C. An empty text selects nothing.
// Prints "ready" once the entry has the keyboard focus. An X11 client unless GDK_BACKEND says
// otherwise (GDK_BACKEND=wayland: a native Wayland application).
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  static bool said = false;
  if (!said) {
    said = true;
    std::puts("ready");
    std::fflush(stdout);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!g_getenv("GDK_BACKEND")) gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  const char* text = argc > 1 ? argv[1] : "";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "selection");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), text);
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
