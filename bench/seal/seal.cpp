// Seals notes with the page's own code inside a bare WebKitGTK view (the engine the app embeds),
// served from a secure custom scheme like the app's page, and compares the password case with
// native OpenSSL PBKDF2-HMAC-SHA-512 at the same iteration count. The two alternate run by run,
// so both see the same load on a shared machine. Prints ROW lines (bench/README.md).
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// The work factor for the native half. The ratio row compares like with like only while the page's
// password seal uses the same count.
constexpr int kIterations = 310000;
// Both run counts are odd so that spread() picks a true middle value: index 3 of 7 here, index 10
// of 21 for the plain runs.
constexpr int kPasswordRuns = 7;
constexpr int kPlainRuns = 21;
// In microseconds, the unit of g_get_monotonic_time, so 60 seconds is 60,000,000.
constexpr gint64 kTimeout = 60 * G_USEC_PER_SEC;

// Times one derivation. The 32-byte key fits in a single 64-byte SHA-512 output block, so the
// iterations run once; a key longer than 64 bytes would need a second block and double the time.
// The password length leaves out the terminating NUL, which makes it 13 bytes.
double native_pbkdf2_ms() {
  const char password[] = "correct horse";
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char key[32];
  auto start = std::chrono::steady_clock::now();
  PKCS5_PBKDF2_HMAC(password, sizeof password - 1, salt, sizeof salt, kIterations, EVP_sha512(), sizeof key, key);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void serve(WebKitURISchemeRequest* request, gpointer page_dir) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  std::string file = std::string(static_cast<const char*>(page_dir)) + path;
  // The ".." test comes first, so such a path is refused before the disk is touched. A failed read
  // leaves contents null, and the error branch has nothing to free.
  if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = g_str_has_suffix(path.c_str(), ".js") ? "text/javascript" : "text/html";
  // The stream takes over the buffer and frees it with g_free. The request holds its own reference
  // to the stream, so ours is dropped right after finishing.
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, length, g_free);
  webkit_uri_scheme_request_finish(request, stream, length, type);
  g_object_unref(stream);
}

// Lets main read as sequential code: the callbacks that set the flag, on_load and on_called, run
// inside these main-context iterations on this same thread. A false return means the flag was
// still unset when the wait ended.
bool wait_for(const bool& flag) {
  gint64 deadline = g_get_monotonic_time() + kTimeout;
  while (!flag && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  return flag;
}

// Where on_called leaves the outcome of one page call. An empty ms with done set means that the
// script failed or returned something other than a number.
struct Call {
  bool done = false;
  std::optional<double> ms;
  std::string error;
};

void on_called(GObject* view, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value && jsc_value_is_number(value)) call->ms = jsc_value_to_double(value);
  if (error) call->error = error->message;
  g_clear_error(&error);
  if (value) g_object_unref(value);
  // Set on success and failure alike, so a script error ends the wait at once instead of running
  // into the timeout.
  call->done = true;
}

// The page does its own timing: the number benchSeal resolves to is taken as milliseconds, so the
// cost of messages between this process and the web process is not added here.
std::optional<double> page_seal_ms(WebKitWebView* view, const char* kind) {
  Call call;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
  // The string is a function body, and kind reaches it as a named argument rather than by being
  // pasted into the source. The -1 says that the body is NUL-terminated.
  webkit_web_view_call_async_javascript_function(view, "return await window.benchSeal(kind);", -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, on_called,
                                                 &call);
  // A timeout and a non-numeric result both leave the error text empty, and so are both reported
  // as "no answer".
  if (!wait_for(call.done) || !call.ms) {
    std::fprintf(stderr, "page seal (%s) failed: %s\n", kind, call.error.empty() ? "no answer" : call.error.c_str());
    return std::nullopt;
  }
  return call.ms;
}

struct Spread {
  double median, min, max;
};

// Sorts its own copy, so the caller's run order is kept. The vector must not be empty.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// WebKit also reports FINISHED after a failed load, so it is the first warm-up call that shows
// whether benchSeal is really there.
void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
  if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Read after gtk_init, which removes the options it recognises from argv.
  const char* page_dir = argc > 1 ? argv[1] : SEAL_PAGE_DIR;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, const_cast<char*>(page_dir), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // WebCrypto's subtle interface exists only in secure contexts, and a custom scheme is not one
  // until it is registered as such.
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 470);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  bool loaded = false;
  // Connected before the load starts, so the finished event cannot be missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &loaded);
  webkit_web_view_load_uri(view, "bench://page/index.html");
  if (!wait_for(loaded)) {
    std::fprintf(stderr, "the bench page did not load\n");
    return 1;
  }

  // Warm-up: the first calls pay for JIT and the crypto backend's set-up.
  if (!page_seal_ms(view, "password") || !page_seal_ms(view, "plain")) return 1;
  native_pbkdf2_ms();

  std::vector<double> page_pw, native, plain;
  for (int i = 0; i < kPasswordRuns; ++i) {
    auto ms = page_seal_ms(view, "password");
    if (!ms) return 1;
    page_pw.push_back(*ms);
    native.push_back(native_pbkdf2_ms());
  }
  for (int i = 0; i < kPlainRuns; ++i) {
    auto ms = page_seal_ms(view, "plain");
    if (!ms) return 1;
    plain.push_back(*ms);
  }

  auto p = spread(page_pw), n = spread(native), q = spread(plain);
  std::printf("page seal with password: median %.1f ms (%.1f–%.1f)\n", p.median, p.min, p.max);
  std::printf("native OpenSSL PBKDF2-HMAC-SHA-512 %d: median %.1f ms (%.1f–%.1f)\n", kIterations, n.median, n.min,
              n.max);
  std::printf("page seal of 100000 units without password: median %.1f ms (%.1f–%.1f)\n", q.median, q.min, q.max);
  std::printf("ROW|seal with password in WebKitGTK vs native OpenSSL PBKDF2-SHA512 (median of %d, alternating)|%.0f ms|%.0f ms||<= 1.0\n",
              kPasswordRuns, p.median, n.median);
  std::printf("ROW|seal 100000-unit note without password in WebKitGTK (median of %d)|%.1f ms|20 ms budget||< 1.0\n",
              kPlainRuns, q.median);
  return 0;
}
