#include <libnotify/notify.h>

#include <functional>
#include <mutex>

#include "core/config.h"
#include "shell/gtk/services.h"

namespace hushlet::shell::gtk {

namespace {

class LibNotifier final : public Notifier {
 public:
  LibNotifier() { notify_init(std::string(config::kProductName).c_str()); }
  ~LibNotifier() override { notify_uninit(); }

  // Desktop notifications need no permission; they are "denied" only when libnotify is unusable.
  std::string permission_state() override { return notify_is_initted() ? "granted" : "denied"; }
  std::string request_permission() override { return permission_state(); }

  Result<void> notify(const std::string& title, const std::string& body) override {
    NotifyNotification* n = make(title, body);
    return show(n);
  }

  Result<void> notify_clickable(const std::string& title, const std::string& body,
                                std::function<void()> on_click) override {
    NotifyNotification* n = make(title, body);
    // "default" is the notification's own click; the notification lives until it is closed.
    notify_notification_add_action(
        n, "default", "Open",
        +[](NotifyNotification*, char*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); },
        new std::function<void()>(std::move(on_click)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
    g_object_ref(n);
    auto shown = show(n);
    if (!shown) g_object_unref(n);  // never shown, so never closed
    return shown;
  }

 private:
  static NotifyNotification* make(const std::string& title, const std::string& body) {
    // Notification servers read the body as markup.
    char* escaped = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
    return n;
  }

  // Shows and lets go of `n` (a clickable one keeps its own reference until it closes).
  Result<void> show(NotifyNotification* n) {
    GError* error = nullptr;
    {
      // libnotify shares one D-Bus proxy between calls; callers come from worker threads.
      std::lock_guard lock(mutex_);
      notify_notification_show(n, &error);
    }
    g_object_unref(n);
    if (!error) return {};
    std::string text = std::string("Could not show the notification: ") + error->message;
    g_error_free(error);
    return fail(text);
  }

  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier() { return std::make_unique<LibNotifier>(); }

}  // namespace hushlet::shell::gtk
