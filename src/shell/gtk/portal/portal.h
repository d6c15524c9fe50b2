#pragma once
// The desktop portal's mechanisms (org.freedesktop.portal.*), where the capture factory plugs
// them in. Each factory returns null when it cannot serve (the portal refused the session, the
// interface went away), and the capture factory then takes the next mechanism in line.
// Defined in portal.cpp over portal_shortcuts.h and portal_input.h.
#include <cstdint>
#include <memory>
#include <string>

#include "shell/services.h"

namespace hushlet::shell::gtk {

struct PortalContext {
  MainThread& main_thread;
  Paths& paths;      // the data folder keeps the portal's restore token, never settings.json
  uint32_t version;  // the interface's `version` property as probed (at least 1)
  std::string app_id = {};  // the id the portal knows this app by, where it was registered
};

// org.freedesktop.portal.GlobalShortcuts: Activated is KeyState::Down, Deactivated KeyState::Up
// (or a second without a repeated Activated: GNOME may send no Deactivated). A registration made
// on the main thread settles later, through `settled` (see portal_shortcuts.h).
std::unique_ptr<GlobalHotkeyService> make_portal_hotkeys(const PortalContext& context, HotkeyHandler handler,
                                                         RegistrationHandler settled);

// org.freedesktop.portal.RemoteDesktop keyboard (NotifyKeyboardKeycode with evdev codes, see
// keymap.h). is_trusted() is a granted keyboard session; consent is asked for only on a user's
// action, never at start-up.
std::unique_ptr<InputSynthesizer> make_portal_input(const PortalContext& context);

}  // namespace hushlet::shell::gtk
