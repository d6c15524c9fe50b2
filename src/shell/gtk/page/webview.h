#pragma once
// The web view that shows the page: its context (storage, cache, memory, the page scheme), its
// settings, its navigation policy, and WebDriver automation in test builds.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>

namespace hushlet::shell::gtk {

struct WebViewOptions {
  std::filesystem::path data_dir;   // web storage persists here across runs
  std::filesystem::path cache_dir;
  bool automation = false;          // a WebDriver session may drive this view
  std::function<void()> on_close;   // the driver ended its session
  std::function<void()> on_session; // the driver asks for the view it will drive
};

// A new view (floating reference) with the page scheme registered; nothing loaded yet.
WebKitWebView* make_web_view(WebKitUserContentManager* content, const WebViewOptions& options);

// Whether this run was started by WebKitWebDriver and the build lets it drive the app.
bool automation_requested();

// WebKit watches the system's memory from this process every five seconds, which wakes an app
// idling in the tray; the web and network processes keep their own limits, checked once a minute.
// Turns that watch off unless the environment sets WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR itself.
// Call before any other thread runs: it sets an environment variable.
void leave_memory_watch_to_the_page_processes();

}  // namespace hushlet::shell::gtk
