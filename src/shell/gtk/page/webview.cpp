#include "shell/gtk/page/webview.h"

#include <cstdlib>
#include <string>

#include "core/build_config.h"
#include "core/config.h"
#include "shell/bridge.h"
#include "shell/gtk/page/page_scheme.h"

namespace hushlet::shell::gtk {

namespace {

// A small footprint for one small page: memory pressure handling that trims caches early, for
// the web and the network process alike (with a document-viewer cache model and no page cache).
// Each check above a threshold trims again, so checks are rare: a short interval woke both
// processes every few seconds, hidden or not, to trim the same small caches.
WebKitMemoryPressureSettings* pressure_settings() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 100);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.2);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.4);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 60);  // seconds
  return pressure;
}

WebKitWebContext* make_context(const WebViewOptions& options) {
  WebKitMemoryPressureSettings* pressure = pressure_settings();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // before the network process starts
  const auto data = (options.data_dir / "webkit").string();
  const auto cache = (options.cache_dir / "webkit").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);

  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);

  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context);
  return context;
}

WebKitSettings* make_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_html5_local_storage(s, TRUE);  // the page keeps its quiet flag there
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
  return s;
}

// Without a compositor the window's X shape already cuts the transparent corners, so accelerated
// compositing buys nothing there and costs the web process its GL buffers (about 13 MiB idle).
// With a compositor WebKit's default stays: unaccelerated painting leaves stale frames in
// transparent areas.
void follow_compositor(WebKitSettings* settings, GdkScreen* screen) {
  static const auto accelerated = webkit_settings_get_hardware_acceleration_policy(settings);
  webkit_settings_set_hardware_acceleration_policy(
      settings, gdk_screen_is_composited(screen) ? accelerated : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// The page stays on its own origin: other addresses never load here, and no new windows open.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (origin_of(uri ? uri : "") != config::kPageOrigin) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

struct Automation {
  WebKitWebView* view;
  std::function<void()> on_close;
  std::function<void()> on_session;
};

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_application_info_set_version(info, 1, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     auto* automation = static_cast<Automation*>(data);
                     if (automation->on_session) automation->on_session();
                     return automation->view;
                   }),
                   data);
}

}  // namespace

bool automation_requested() {
  return build::kAutomation && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
}

WebKitWebView* make_web_view(WebKitUserContentManager* content, const WebViewOptions& options) {
  WebKitWebContext* context = make_context(options);
  if (options.automation) webkit_web_context_set_automation_allowed(context, TRUE);
  WebKitSettings* settings = make_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            options.automation, nullptr));
  GdkScreen* screen = gdk_screen_get_default();
  follow_compositor(settings, screen);
  g_signal_connect_object(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* screen, gpointer settings) {
                            follow_compositor(WEBKIT_SETTINGS(settings), screen);
                          }),
                          settings, static_cast<GConnectFlags>(0));
  g_object_unref(settings);  // the view keeps it
  g_object_unref(context);  // the view keeps it

  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &transparent);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);

  if (options.automation) {
    auto* automation = new Automation{view, options.on_close, options.on_session};
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), automation);
    // The driver closes its browsing context when the session ends; the program ends with it.
    g_signal_connect_data(
        view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) { static_cast<Automation*>(data)->on_close(); }),
        automation, [](gpointer data, GClosure*) { delete static_cast<Automation*>(data); },
        static_cast<GConnectFlags>(0));
  }
  return view;
}

void leave_memory_watch_to_the_page_processes() { setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0); }

}  // namespace hushlet::shell::gtk
