// The baseline: a bare GTK window with one WebKit view of the page, every WebKit setting at its
// default. The page's files come from the executable under a scheme of their own, and a stub
// stands in for the shell's bridge so the page renders as it does in the app.
//   bench_startup_bare [--hide | --on-signal]
//     --hide:      hide the window once the page has loaded
//     --on-signal: start with no window and no WebKit process; make them and load the page at the
//                  first SIGUSR1 (the cold first show the app's hidden start is measured against)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "shell/embedded_asset.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/") path = "/index.html";
  const auto* asset = hushlet::shell::find_asset(hushlet::page::assets(), path);
  auto body = asset ? hushlet::shell::decompress(*asset) : hushlet::Result<std::string>();
  if (!asset || !body) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

constexpr char kStub[] = R"JS(
window.__HUSHLET__ = Object.freeze({ key: '', invoke: () => Promise.resolve(null), listen: () => () => {} });
)JS";

void show_page(bool hide) {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* stub = webkit_user_script_new(kStub, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, stub);
  webkit_user_script_unref(stub);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 470);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  if (hide)
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                       if (event == WEBKIT_LOAD_FINISHED) gtk_widget_hide(GTK_WIDGET(w));
                     }),
                     window);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  if (mode == "--on-signal") {
    g_unix_signal_add(SIGUSR1, +[](gpointer) -> gboolean {
      show_page(false);
      return G_SOURCE_REMOVE;
    }, nullptr);
    std::puts("waiting");
    std::fflush(stdout);
    // Also where the bench's own helpers read (stdout may not be kept): a signal sent earlier
    // would end the program.
    std::fputs("waiting\n", stderr);
  } else {
    show_page(mode == "--hide");
  }
  gtk_main();
  return 0;
}
