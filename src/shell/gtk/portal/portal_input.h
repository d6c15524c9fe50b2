#pragma once
// Keyboard input through the desktop portal's RemoteDesktop interface (Wayland desktops):
// NotifyKeyboardKeycode with evdev codes on a keyboard session the user granted.
#include <gio/gio.h>

#include <filesystem>
#include <memory>

#include "shell/gtk/portal/portal_shortcuts.h"
#include "shell/services.h"

namespace hushlet::shell::gtk {

// `version` is the interface's version on this portal (2 and later keep consent across runs
// through a restore token, stored in `token_file`). Asks for nothing at creation: with a stored
// token the earlier consent is resumed in the background, otherwise the user is asked only
// through request_trust().
std::unique_ptr<InputSynthesizer> make_remote_desktop_input(GDBusConnection* bus, unsigned version,
                                                    std::filesystem::path token_file, PortalWaits waits = {});

}  // namespace hushlet::shell::gtk
