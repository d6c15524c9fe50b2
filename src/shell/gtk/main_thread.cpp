/*
 * Runs closures on the GLib default main context for callers on other threads: each is moved to
 * the heap, and run_posted calls it once and frees it. run_sync adds a blocking wait on top of
 * post.
 */
#include "shell/gtk/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

namespace hushlet::shell::gtk {

namespace {
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}
}  // namespace

GlibMainThread::GlibMainThread() : owner_(g_thread_self()) {}

bool GlibMainThread::is_main_thread() { return g_thread_self() == owner_; }

void GlibMainThread::post(std::function<void()> fn) {
  // When the calling thread already owns the context, GLib runs the closure before this returns
  // instead of queueing it.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             nullptr);
}

void GlibMainThread::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

Result<void> GlibMainThread::run_sync(std::function<void()> fn) {
  // Queueing and then waiting on the loop's own thread would block the loop that has to run the
  // closure.
  if (is_main_thread()) {
    fn();
    return {};
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    // Notified under the lock, so the waiter cannot return and destroy cv while it is still in
    // use.
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  return {};
}

}  // namespace hushlet::shell::gtk
