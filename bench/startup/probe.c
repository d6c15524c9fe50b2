// LD_PRELOAD probe: writes "ready <ns>" at a view's first finished load, "mapped <ns>" at each map
// of its window and "activate <ns>" as each GApplication activation starts, CLOCK_MONOTONIC, to the
// file descriptor named by HUSHLET_PROBE_FD.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <webkit2/webkit2.h>

static void emit(const char* what) {
  const char* fd = getenv("HUSHLET_PROBE_FD");
  if (!fd) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  dprintf(atoi(fd), "%s %lld\n", what, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  emit("ready");
  g_signal_handlers_disconnect_by_func(view, (gpointer)on_load, NULL);
}

static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget, (void)event, (void)data;
  emit("mapped");
  return FALSE;
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static void (*real)(WebKitWebView*, const gchar*);
  if (!real) real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) g_signal_connect(top, "map-event", G_CALLBACK(on_map), NULL);
  real(view, uri);
}

static gboolean on_activate(GSignalInvocationHint* hint, guint n, const GValue* values, gpointer data) {
  (void)hint, (void)n, (void)values, (void)data;
  emit("activate");
  return TRUE;
}

// Emission hooks run before the signal's handlers, so this marks the start of each activation.
int g_application_run(GApplication* app, int argc, char** argv) {
  static int (*real)(GApplication*, int, char**);
  if (!real) real = (int (*)(GApplication*, int, char**))dlsym(RTLD_NEXT, "g_application_run");
  g_signal_add_emission_hook(g_signal_lookup("activate", G_TYPE_APPLICATION), 0, on_activate, NULL, NULL);
  return real(app, argc, argv);
}
