#include "shell/gtk/page/page_host.h"

#include <charconv>
#include <cstring>

#include "shell/page_script.h"

namespace hushlet::shell::gtk {

namespace {

// A show waits this long for a page that does not finish loading, then goes ahead without it.
constexpr guint kShowDeadlineMs = 2000;

void remove_source(guint& id) {
  if (id) g_source_remove(id);
  id = 0;
}

}  // namespace

std::chrono::seconds release_delay_from(const char* value, std::chrono::seconds fallback) {
  if (!value || !*value) return fallback;
  unsigned long seconds = 0;
  const char* end = value + std::strlen(value);
  auto [at, error] = std::from_chars(value, end, seconds);
  if (error != std::errc() || at != end || seconds > 86400) return fallback;
  return std::chrono::seconds(seconds);
}

PageHost::PageHost(MainWindow& window, PageOptions options) : window_(window), options_(std::move(options)) {
  // A driven session asks for its view as soon as it starts; the view must be there to give.
  if (options_.view.automation) {
    options_.view.on_session = [this] { when_loaded([] {}); };
    view();
  }
}

PageHost::~PageHost() {
  remove_source(load_source_);
  remove_source(release_source_);
  remove_source(show_deadline_);
  if (query_) {
    g_cancellable_cancel(query_);
    g_object_unref(query_);
  }
}

WebKitWebView* PageHost::view() {
  if (view_) return view_;
  content_ = webkit_user_content_manager_new();
  view_ = make_web_view(content_, options_.view);
  if (options_.on_view) options_.on_view(content_, view_);
  g_object_unref(content_);  // the view keeps it
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_.gtk()), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  return view_;
}

void PageHost::when_loaded(std::function<void()> fn) {
  if (state_ == State::kLoaded) {
    fn();
    // What was just sent (a capture, say) may give the page something to keep, and a keep query
    // already under way was answered before the page saw it: ask again after the full delay.
    if (release_source_ || query_) arm_release();
    return;
  }
  events_.push_back(std::move(fn));
  schedule_load();
}

void PageHost::when_open(std::function<void()> fn) {
  if (state_ != State::kNone) when_loaded(std::move(fn));
}

void PageHost::prepare() { load(); }

void PageHost::before_show(std::function<void()> show) {
  if (state_ == State::kLoaded) return show();
  shows_.push_back(std::move(show));
  if (!show_deadline_)
    show_deadline_ = g_timeout_add(kShowDeadlineMs, +[](gpointer self) -> gboolean {
      auto* host = static_cast<PageHost*>(self);
      host->show_deadline_ = 0;
      host->flush_shows();
      return G_SOURCE_REMOVE;
    }, this);
  schedule_load();
}

// Later in the same turn of the loop, so a hide that follows at once (a hidden start) stops it.
void PageHost::schedule_load() {
  if (state_ != State::kNone || load_source_) return;
  load_source_ = g_idle_add(+[](gpointer self) -> gboolean {
    auto* host = static_cast<PageHost*>(self);
    host->load_source_ = 0;
    if (!host->shows_.empty() || !host->events_.empty()) host->load();
    return G_SOURCE_REMOVE;
  }, this);
}

void PageHost::load() {
  if (state_ != State::kNone) return;
  state_ = State::kLoading;
  webkit_web_view_load_uri(view(), options_.url.c_str());
}

void PageHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<PageHost*>(self)->loaded();
}

void PageHost::loaded() {
  if (state_ != State::kLoading) return;
  state_ = State::kLoaded;
  flush_shows();
  // Events in the order they were sent; one may queue another, which then runs at once.
  auto events = std::move(events_);
  events_.clear();
  for (auto& fn : events) fn();
  if (!gtk_widget_get_visible(GTK_WIDGET(window_.gtk()))) arm_release();
}

void PageHost::flush_shows() {
  remove_source(show_deadline_);
  auto shows = std::move(shows_);
  shows_.clear();
  for (auto& fn : shows) fn();
}

void PageHost::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  host->gone(gtk_widget_get_visible(GTK_WIDGET(host->window_.gtk())));
}

// Released by us, crashed or over its memory limit: a shown window gets its page back now,
// a hidden one on its next need.
void PageHost::gone(bool visible) {
  state_ = State::kNone;
  disarm_release();
  if (visible || !events_.empty()) load();
}

void PageHost::hidden() {
  shows_.clear();
  remove_source(show_deadline_);
  if (state_ == State::kLoaded) arm_release();
}

void PageHost::shown() { disarm_release(); }

void PageHost::arm_release() {
  if (!options_.release_after) return;
  disarm_release();
  release_source_ = g_timeout_add_seconds(static_cast<guint>(options_.release_after->count()), +[](gpointer self) -> gboolean {
    auto* host = static_cast<PageHost*>(self);
    host->release_source_ = 0;
    host->ask_to_release();
    return G_SOURCE_REMOVE;
  }, this);
}

void PageHost::disarm_release() {
  remove_source(release_source_);
  if (query_) {
    g_cancellable_cancel(query_);
    g_object_unref(query_);
    query_ = nullptr;
  }
}

// The page says whether it holds anything the user would miss (a draft, a link, another view);
// only a page that says no, or cannot answer, while the window is still hidden, is let go.
void PageHost::ask_to_release() {
  if (state_ != State::kLoaded || gtk_widget_get_visible(GTK_WIDGET(window_.gtk()))) return;
  const std::string script = keep_query_script(options_.key);
  query_ = g_cancellable_new();
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, query_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // Anything but a plain false keeps the page.
        const bool keep = !value || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (cancelled) return;
        auto* host = static_cast<PageHost*>(self);
        g_clear_object(&host->query_);
        if (keep || host->state_ != State::kLoaded || gtk_widget_get_visible(GTK_WIDGET(host->window_.gtk()))) return;
        webkit_web_view_terminate_web_process(host->view_);
      },
      this);
}

}  // namespace hushlet::shell::gtk
