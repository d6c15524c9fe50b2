#include "shell/gtk/portal/portal.h"

#include <gio/gio.h>

#include "shell/gtk/portal/portal_input.h"
#include "shell/gtk/portal/portal_shortcuts.h"

namespace hushlet::shell::gtk {

namespace {

// The restore token of the keyboard consent, in the data folder beside the web storage.
constexpr char kRestoreTokenFile[] = "remote-desktop.token";

// GLib's shared session connection: it lives for the whole run, and so do the portal sessions
// made on it (a session ends with the connection that created it).
GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

}  // namespace

std::unique_ptr<GlobalHotkeyService> make_portal_hotkeys(const PortalContext& context, HotkeyHandler handler,
                                                         RegistrationHandler settled) {
  GDBusConnection* bus = session_bus();
  if (!bus) return nullptr;
  auto service = make_portal_hotkey_service(context.main_thread, std::move(handler), std::move(settled), bus, {},
                                            context.app_id);
  g_object_unref(bus);
  return service;
}

std::unique_ptr<InputSynthesizer> make_portal_input(const PortalContext& context) {
  auto data_dir = context.paths.data_dir();
  if (!data_dir) return nullptr;
  GDBusConnection* bus = session_bus();
  if (!bus) return nullptr;
  auto input = make_remote_desktop_input(bus, context.version, *data_dir / kRestoreTokenFile);
  g_object_unref(bus);
  return input;
}

}  // namespace hushlet::shell::gtk
