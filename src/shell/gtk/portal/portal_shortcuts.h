#pragma once
// Global hotkeys through the desktop portal's GlobalShortcuts interface (Wayland desktops).
// Create on the main thread; registration runs there, each portal wait bounded.
#include <gio/gio.h>

#include <chrono>
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

struct PortalWaits {
  std::chrono::milliseconds call{5000};   // an answer that needs no user
  std::chrono::milliseconds user{30000};  // an answer the desktop may first ask the user about
  std::chrono::milliseconds consent{120000};  // a consent dialog, waited for off the main thread
};

std::unique_ptr<GlobalHotkeyService> make_portal_hotkey_service(MainThread& main_thread, HotkeyHandler handler,
                                                               GDBusConnection* bus, PortalWaits waits = {});

}  // namespace hushlet::shell::gtk
