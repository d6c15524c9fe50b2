#pragma once
// The page's standard Notification interface, answered by the notifier service: the permission
// the page reads and requests is the notifier's, and what it shows goes to the notifier.
#include <webkit2/webkit2.h>

#include "shell/services.h"

namespace hushlet::shell::gtk {

// Call before the view loads anything: the page's first Notification.permission comes from here.
void route_page_notifications(WebKitWebView* view, Notifier& notifier, TaskRunner& tasks);

}  // namespace hushlet::shell::gtk
