// Prints every text the CLIPBOARD selection takes, one JSON string per line, so a journey can
// see what the clipboard held in between (a capture restores the user's text before the link
// replaces it). Prints "ready" first.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void print_json_string(const char* text) {
  std::string out = "\"";
  for (const unsigned char c : std::string(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  std::printf("%s\"\n", out.c_str());
  std::fflush(stdout);
}

void on_text(GtkClipboard*, const gchar* text, gpointer) {
  // An owner that left, or one without text, reads as null.
  if (text) {
    print_json_string(text);
  } else {
    std::puts("null");
    std::fflush(stdout);
  }
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer) { gtk_clipboard_request_text(clipboard, on_text, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  g_signal_connect(clipboard, "owner-change", G_CALLBACK(on_owner_change), nullptr);
  std::puts("ready");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
