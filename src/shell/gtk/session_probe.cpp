#include "shell/gtk/session_probe.h"

#include <gio/gio.h>

#include <string>

#include "shell/gtk/portal/portal_call.h"
#include "shell/gtk/wayland/wayland_client.h"

namespace hushlet::shell::gtk {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWaylandTimeout{2000};
// The portal may be started by the bus on first use, which takes a moment.
constexpr int kPortalTimeoutMs = 5000;

void probe_wayland(SessionCaps& caps) {
  auto display = connect_wayland();
  if (!display) return;
  caps.wayland = true;
  WaylandGlobals globals;
  if (!globals.read(display.get(), kWaylandTimeout)) return;
  caps.seat = globals.offers("wl_seat");
  caps.data_control = globals.offers("zwlr_data_control_manager_v1");
  caps.virtual_keyboard = globals.offers("zwp_virtual_keyboard_manager_v1");
}

// The `version` property of one portal interface; 0 when the portal or the interface is missing.
uint32_t portal_version(GDBusConnection* bus, const char* interface) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kPortalTimeoutMs, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return 0;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  uint32_t version = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return version;
}

// Tells the portal which application this connection is, before any other call on it: started
// from a shell, or from an autostart entry without systemd, a host app is otherwise the empty id
// to the portal, and GNOME refuses shortcuts from that. Frontends before 1.19.3 have no Registry
// (they read the id from a systemd app unit only); the portal also refuses an id whose desktop
// file is not installed. Either way nothing else can be done here, so the answer is not needed.
void register_app_id(GDBusConnection* bus, const std::string& app_id) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalBusName, kPortalObjectPath,
                                                "org.freedesktop.host.portal.Registry", "Register",
                                                g_variant_new("(s@a{sv})", app_id.c_str(),
                                                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

void probe_portal(SessionCaps& caps, const std::string& app_id) {
  // GLib's shared connection: the one the portal mechanisms use later.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  if (!app_id.empty()) register_app_id(bus, app_id);
  caps.app_id = app_id;
  caps.global_shortcuts = portal_version(bus, "org.freedesktop.portal.GlobalShortcuts");
  caps.remote_desktop = portal_version(bus, "org.freedesktop.portal.RemoteDesktop");
  g_object_unref(bus);
}

}  // namespace

SessionCaps probe_session(const std::string& app_id) {
  SessionCaps caps;
  probe_wayland(caps);
  // On X11 the grabs and XTest serve, so the portal is not started for nothing.
  if (caps.wayland) probe_portal(caps, app_id);
  return caps;
}

}  // namespace hushlet::shell::gtk
