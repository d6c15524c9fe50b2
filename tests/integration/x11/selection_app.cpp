// A focused window holding a selection, as the frontmost application of a capture: a GtkEntry
// whose whole text is selected and which copies on Control+C. An empty text selects nothing.
// Prints "ready" once the entry has the keyboard focus. An X11 client unless GDK_BACKEND says
// otherwise (GDK_BACKEND=wayland: a native Wayland application).
// With --not-primary after the text, a text view holds the selection without making it the
// primary selection: a capture finds no fresh one there and has to copy with the keystroke.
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
  const bool primary = !(argc > 2 && g_str_equal(argv[2], "--not-primary"));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "selection");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 60);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* field = primary ? gtk_entry_new() : gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), field);
  g_signal_connect(field, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(field);
  if (primary) {
    gtk_entry_set_text(GTK_ENTRY(field), text);
    gtk_editable_select_region(GTK_EDITABLE(field), 0, -1);
  } else {
    // The view adds the primary selection to its buffer when realized: take it out again.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    gtk_text_buffer_remove_selection_clipboard(buffer, gtk_widget_get_clipboard(field, GDK_SELECTION_PRIMARY));
    gtk_text_buffer_set_text(buffer, text, -1);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_select_range(buffer, &start, &end);
  }
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
