#include "shell/gtk/page/page_notifications.h"

#include <string>

#include "core/config.h"

namespace hushlet::shell::gtk {

namespace {

struct Route {
  Notifier& notifier;
  TaskRunner& tasks;
};

// New web processes start with the notifier's answer, so the page never sees "default" when the
// notifier has decided.
void on_initialize_permissions(WebKitWebContext* context, gpointer data) {
  auto& route = *static_cast<Route*>(data);
  const std::string state = route.notifier.permission_state();
  if (state != "granted" && state != "denied") return;
  const std::string page = std::string(config::kPageOrigin) + "/";
  GList* origins = g_list_append(nullptr, webkit_security_origin_new_for_uri(page.c_str()));
  webkit_web_context_initialize_notification_permissions(context, state == "granted" ? origins : nullptr,
                                                         state == "granted" ? nullptr : origins);
  g_list_free_full(origins, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's default: deny
  if (static_cast<Route*>(data)->notifier.request_permission() == "granted") webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

// Showing waits on the notification server, so it runs on a worker.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto& route = *static_cast<Route*>(data);
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  route.tasks.spawn([&notifier = route.notifier, title = std::string(title ? title : ""),
                     body = std::string(body ? body : "")] { (void)notifier.notify(title, body); });
  return TRUE;
}

}  // namespace

void route_page_notifications(WebKitWebView* view, Notifier& notifier, TaskRunner& tasks) {
  // One route per connection, each freed with its own handler: the context may outlive the view.
  const auto connect = [&](gpointer instance, const char* signal, GCallback handler) {
    g_signal_connect_data(instance, signal, handler, new Route{notifier, tasks},
                          [](gpointer data, GClosure*) { delete static_cast<Route*>(data); },
                          static_cast<GConnectFlags>(0));
  };
  connect(webkit_web_view_get_context(view), "initialize-notification-permissions",
          G_CALLBACK(on_initialize_permissions));
  connect(view, "permission-request", G_CALLBACK(on_permission_request));
  connect(view, "show-notification", G_CALLBACK(on_show_notification));
}

}  // namespace hushlet::shell::gtk
