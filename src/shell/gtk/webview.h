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

}  // namespace hushlet::shell::gtk
