#pragma once
// Global hotkeys through XGrabKey on the root window. Create on the main thread after gtk_init.
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

std::unique_ptr<GlobalHotkeyService> make_hotkey_service(MainThread& main_thread, HotkeyHandler handler);

}  // namespace hushlet::shell::gtk
