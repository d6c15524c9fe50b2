#pragma once
// Global hotkeys through the desktop portal's GlobalShortcuts interface (Wayland desktops).
// Create on the main thread. A registration asked for from another thread waits there for the
// desktop's answer (bounded); one asked for on the main thread fails at once as not yet
// confirmed, goes on in the background, and reports its outcome to `settled` on the main thread.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

#include "shell/services.h"

namespace hushlet::shell::gtk {

struct PortalWaits {
  std::chrono::milliseconds call{5000};   // an answer that needs no user
  // An answer the desktop may first ask the user about. Never waited for on the main thread, so
  // it can be long: a dialog answered after a minute still binds.
  std::chrono::milliseconds user{300000};
  std::chrono::milliseconds consent{120000};  // a consent dialog, waited for off the main thread
};

// What the desktop reports of our shortcut in a Response's results: bound to keys, listed
// without keys (it never fires), or not there.
enum class ShortcutState { Bound, NoKeys, Missing };
ShortcutState shortcut_state(GVariant* results, const std::string& id);

// `app_id`: the id the portal knows this app by (Registry.Register), where there is one.
std::unique_ptr<GlobalHotkeyService> make_portal_hotkey_service(MainThread& main_thread, HotkeyHandler handler,
                                                               RegistrationHandler settled, GDBusConnection* bus,
                                                               PortalWaits waits = {}, std::string app_id = {});

}  // namespace hushlet::shell::gtk
