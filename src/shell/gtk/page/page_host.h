#pragma once
// The page's life in the main window. The web view is made when something first needs the page
// (a show, an event), not at start-up; while the window stays hidden and the page holds nothing
// the user would miss, its web process is let go, and it is loaded again on the next need. Shows
// of the window and events to the page wait until the page has loaded.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/page/webview.h"
#include "shell/gtk/page/window.h"

namespace hushlet::shell::gtk {

struct PageOptions {
  WebViewOptions view;
  std::string url;  // the page
  std::string key;  // the per-run request key, for the page's keep query
  // How long the window stays hidden before an idle page is let go; none: never.
  std::optional<std::chrono::seconds> release_after;
  // Called once, with the new view, before it loads anything: the bridge goes in here.
  std::function<void(WebKitUserContentManager*, WebKitWebView*)> on_view;
};

// The release delay from HUSHLET_PAGE_RELEASE_SECONDS (whole seconds, 0 to one day), else `fallback`.
std::chrono::seconds release_delay_from(const char* value, std::chrono::seconds fallback);

class PageHost final : public PageGate {
 public:
  PageHost(MainWindow& window, PageOptions options);
  ~PageHost() override;
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Main thread: runs `fn` once the page has loaded, loading it first when needed.
  void when_loaded(std::function<void()> fn);
  // Main thread: the same while a page is loaded or loading; with none, `fn` is dropped and no
  // page is loaded for it.
  void when_open(std::function<void()> fn);
  // Main thread: starts loading the page when it is not loaded, so that a need expected soon
  // finds it ready. An unused page is let go again as usual.
  void prepare();
  // The view, made (not loaded) if there is none yet. Main thread.
  WebKitWebView* view();

  // PageGate: main thread.
  void before_show(std::function<void()> show) override;
  void hidden() override;
  void shown() override;

 private:
  enum class State { kNone, kLoading, kLoaded };

  void load();
  void schedule_load();
  void loaded();
  void gone(bool visible);
  void arm_release();
  void disarm_release();
  void ask_to_release();
  void flush_shows();

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  MainWindow& window_;
  PageOptions options_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  State state_ = State::kNone;
  std::vector<std::function<void()>> shows_;   // window shows waiting for the page; a hide drops them
  std::vector<std::function<void()>> events_;  // event deliveries waiting for the page
  guint load_source_ = 0;
  guint release_source_ = 0;
  guint show_deadline_ = 0;
  GCancellable* query_ = nullptr;
};

}  // namespace hushlet::shell::gtk
