#include <libnotify/notify.h>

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
    // Notification servers read the body as markup.
    char* escaped = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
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

 private:
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier() { return std::make_unique<LibNotifier>(); }

}  // namespace hushlet::shell::gtk
