/*
 * Keeps one unmapped 1x1 input-only window for the life of the clock and uses it to ask the X
 * server for its time. On another backend window_ stays null, which now() and the destructor both
 * check.
 */
#include "shell/gtk/x11/server_time.h"

#include <gdk/gdkx.h>

namespace hushlet::shell::gtk {

X11ServerClock::X11ServerClock() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  GdkWindowAttr attributes{};
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.window_type = GDK_WINDOW_TEMP;
  attributes.width = 1;
  attributes.height = 1;
  // gdk_x11_get_server_time waits for the PropertyNotify of its own change.
  attributes.event_mask = GDK_PROPERTY_CHANGE_MASK;
  window_ = gdk_window_new(nullptr, &attributes, 0);
}

X11ServerClock::~X11ServerClock() {
  if (window_) gdk_window_destroy(window_);
}

std::optional<uint32_t> X11ServerClock::now() {
  if (!window_) return std::nullopt;
  // Blocks until the server has answered.
  return gdk_x11_get_server_time(window_);
}

}  // namespace hushlet::shell::gtk
