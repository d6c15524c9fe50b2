/*
 * Answers requests on the page's scheme from assets built into the program. A request passes an
 * origin check, its path picks an asset, and the decompressed bytes go back with headers set here.
 * A wrong origin, an unknown path and a failed decompression all end in the same not-found error,
 * so the page cannot tell them apart.
 */
#include "shell/gtk/page/page_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "core/config.h"
#include "shell/bridge.h"
#include "shell/embedded_asset.h"

namespace hushlet::shell::gtk {

namespace {

void not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Each path through here finishes the request exactly once, either in not_found or with the
// response at the end.
void serve(WebKitURISchemeRequest* request, gpointer) {
  if (origin_of(webkit_uri_scheme_request_get_uri(request)) != config::kPageOrigin) return not_found(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty path and "/" both mean the main page: if the configured page were main.html, either
  // would look up "/main.html".
  if (path.empty() || path == "/") path = "/" + config::main_window().page;
  const EmbeddedAsset* asset = find_asset(page::assets(), path);
  if (!asset) return not_found(request);
  auto body = decompress(*asset);
  if (!body) return not_found(request);

  // g_bytes_new copies the body, so WebKit can go on reading the stream after body is destroyed on
  // return.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Once headers are set the separate content type is ignored, so it goes into the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", config::content_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(config::kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  // Secure, so the page gets WebCrypto and a secure context; CORS-enabled, so module scripts load.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace hushlet::shell::gtk
