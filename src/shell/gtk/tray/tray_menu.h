#pragma once
// The tray menu in the two forms a Linux panel may want: exported over D-Bus (com.canonical.dbusmenu)
// for a StatusNotifierItem host, and a GtkMenu we pop up ourselves.
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/gtk/tray/tray_image.h"
#include "shell/services.h"

namespace hushlet::shell::gtk {

using MenuHandler = std::function<void(const std::string& id)>;

// Serves the items at `path` on the session bus. `on_menu` must outlive the server.
Result<GRef<DbusmenuServer>> export_dbus_menu(const char* path, const std::vector<TrayMenuItem>& items,
                                              const MenuHandler* on_menu);

// A GtkMenu with the same items; the caller owns the (sunk) reference. `on_menu` must outlive it.
Result<GRef<GtkWidget>> make_gtk_menu(const std::vector<TrayMenuItem>& items, const MenuHandler* on_menu);

}  // namespace hushlet::shell::gtk
