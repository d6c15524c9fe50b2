#pragma once
// The fallback for XEmbed-only trays (no StatusNotifierWatcher, or one without a host): a
// GtkStatusIcon showing the same image, with the same GtkMenu on a right click.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/gtk/tray/tray_image.h"
#include "shell/services.h"

namespace hushlet::shell::gtk {

class StatusIconFallback {
 public:
  // Hidden until set_visible(true). `template_image` and `menu` must outlive it.
  StatusIconFallback(GdkPixbuf* template_image, const std::string& tooltip, GtkWidget* menu,
                     std::function<void(TrayClick)> on_icon);
  ~StatusIconFallback();
  StatusIconFallback(const StatusIconFallback&) = delete;
  StatusIconFallback& operator=(const StatusIconFallback&) = delete;

  void set_visible(bool visible);

 private:
  GtkStatusIcon* icon_;
  GdkPixbuf* template_;
  GtkWidget* menu_;
  std::function<void(TrayClick)> on_icon_;
};

}  // namespace hushlet::shell::gtk
