/*
 * Turns the portal's two-step exchange, a method reply and a later Response signal, into one
 * blocking call. call_portal subscribes, makes the call, then iterates a private main context
 * until the wait ends. The signal handlers write to a shared Wait that the loop reads on the same
 * thread, so it needs no lock. Subscriptions have to be removed before the context is drained and
 * released.
 */
#include "shell/gtk/portal/portal_call.h"

#include <atomic>

#include "shell/gtk/portal/portal_names.h"

namespace hushlet::shell::gtk {

namespace {

struct Wait {
  bool done = false;
  bool vanished = false;
  std::string portal_owner;  // the unique name allowed to answer; empty until known
  uint32_t code = 2;
  VariantPtr results;
};
using WaitRef = std::shared_ptr<Wait>;

void drop_wait(gpointer data) { delete static_cast<WaitRef*>(data); }

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto& wait = **static_cast<WaitRef*>(data);
  // g_variant_get needs a tuple of exactly this type, so other payloads are dropped, as is a
  // second Response.
  if (wait.done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  // Responses are unicast to us, so anyone could send one: only the portal's own counts.
  if (!wait.portal_owner.empty() && wait.portal_owner != (sender ? sender : "")) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &wait.code, &results);
  // The @ format hands over a full reference, which results now owns.
  wait.results.reset(results);
  wait.done = true;
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
  auto& wait = **static_cast<WaitRef*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // An empty new owner means the name was given up; an owner appearing does not end the wait.
  if (new_owner[0] == '\0') wait.vanished = true;
}

guint subscribe_response(GDBusConnection* bus, const std::string& path, const WaitRef& wait) {
  return g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(),
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, new WaitRef(wait),
                                            drop_wait);
}

std::string name_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kPortalBusName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string result = owner;
  g_variant_unref(reply);
  return result;
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Takes ownership of error and frees it. A remote error loses its D-Bus prefix:
// "GDBus.Error:org.example.Failed: no" becomes "no".
std::string error_text(GError* error) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace

std::string new_portal_token() {
  static std::atomic<unsigned> counter{0};
  return "hushlet" + std::to_string(++counter);
}

Result<PortalResponse> call_portal(GDBusConnection* bus, const char* interface, const char* method,
                                   const std::function<GVariant*(const std::string& token)>& args,
                                   std::chrono::milliseconds wait, GCancellable* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string token = new_portal_token();
  std::string path = request_path(g_dbus_connection_get_unique_name(bus), token);

  // Signals for this wait arrive in a context of our own, so the thread's main loop (and its
  // other handlers) does not run inside a registration.
  GMainContext* context = g_main_context_new();
  // GLib delivers a subscription's signals to the context that was thread-default when it was
  // made, so this push has to come before both subscriptions.
  g_main_context_push_thread_default(context);
  auto state = std::make_shared<Wait>();
  // Subscribed before the call, at the path predicted from our unique name and the token, since
  // the Response may be sent before the method's reply is read.
  guint response_sub = subscribe_response(bus, path, state);
  guint owner_sub = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kPortalBusName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, new WaitRef(state), drop_wait);

  Result<PortalResponse> result = fail("the desktop portal did not answer in time");
  GError* error = nullptr;
  // A wait of zero or less becomes 1 ms, since GLib takes -1 as its own default timeout.
  const auto call_ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalBusName, kPortalObjectPath, interface, method,
                                                args(token), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(call_ms), cancel, &error);
  if (!reply) {
    result = fail(error_text(error));
  } else {
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (path != handle) {
      // Portals older than the handle_token convention pick their own path.
      g_dbus_connection_signal_unsubscribe(bus, response_sub);
      path = handle;
      response_sub = subscribe_response(bus, path, state);
    }
    g_variant_unref(reply);
    // No handler has run yet, as only the loop below iterates the context, so this is set before a
    // queued Response is checked.
    state->portal_owner = name_owner(bus);

    bool timed_out = false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The calls above have used part of the wait: with 300 ms gone from 1000, the timer gets 700.
    // An overrun of 5 ms is clamped to 0, since -5 as unsigned would be over four billion.
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, left.count())));
    g_source_set_callback(timer, on_deadline, &timed_out, nullptr);
    g_source_attach(timer, context);
    GSource* cancelled = nullptr;
    if (cancel) {
      cancelled = g_cancellable_source_new(cancel);
      g_source_set_callback(cancelled, on_deadline, &timed_out, nullptr);
      g_source_attach(cancelled, context);
    }
    while (!state->done && !state->vanished && !timed_out) g_main_context_iteration(context, TRUE);
    for (GSource* source : {timer, cancelled}) {
      if (!source) continue;
      g_source_destroy(source);
      g_source_unref(source);
    }

    // done is tested first, so a Response received before the portal left still counts.
    if (state->done) {
      result = PortalResponse{state->code, std::move(state->results)};
    } else if (state->vanished) {
      result = fail("the desktop portal went away");
    } else {
      // The result keeps the failure it started with; no reply to Close is awaited.
      g_dbus_connection_call(bus, kPortalBusName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
  }

  // Unsubscribing queues drop_wait on the context, so it comes before the draining loop below.
  g_dbus_connection_signal_unsubscribe(bus, response_sub);
  g_dbus_connection_signal_unsubscribe(bus, owner_sub);
  g_main_context_pop_thread_default(context);
  // Anything still queued for the wait goes with the context.
  while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
  g_main_context_unref(context);
  return result;
}

VariantPtr lookup(GVariant* dict, const char* key) {
  // The lookup accepts a value of whatever type, so callers check the type before reading it.
  if (!dict) return nullptr;
  return VariantPtr(g_variant_lookup_value(dict, key, nullptr));
}

}  // namespace hushlet::shell::gtk
