#pragma once
// The CLIPBOARD selection through the wlroots data-control protocol, which reads, writes and
// watches the selection without a focused surface (sway, KWin). Its events are dispatched by a
// GLib source on the main loop; the methods may be called from any thread. Create on the main
// thread; null when the compositor offers no data-control.
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

std::unique_ptr<Clipboard> make_data_control_clipboard(MainThread& main_thread);

}  // namespace hushlet::shell::gtk
