/*
 * Builds the same item list twice, as a dbusmenu tree and as a GtkMenu, and leads clicks from both
 * to one handler. Each clickable item carries its id as object data; activation reads it back and
 * calls the handler through a raw pointer, so neither menu keeps the handler or the item list
 * alive.
 */
#include "shell/gtk/tray/tray_menu.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>

namespace hushlet::shell::gtk {
namespace {

constexpr char kIdKey[] = "hushlet-menu-id";

// The id is copied and freed along with the item, so the caller's list may go once the menu is
// built.
void tag(GObject* item, const std::string& id) { g_object_set_data_full(item, kIdKey, g_strdup(id.c_str()), g_free); }

// The handler is looked up at click time: assigning a new function at the same address takes
// effect without rebuilding the menu, but moving or destroying it does not.
void dispatch(GObject* item, gpointer on_menu) {
  const auto* id = static_cast<const char*>(g_object_get_data(item, kIdKey));
  if (id) (*static_cast<const MenuHandler*>(on_menu))(id);
}

// dbusmenu labels read "_" as a mnemonic marker; ours are plain text.
std::string plain_label(const std::string& text) {
  // Doubling makes the marker literal: "a_b" becomes "a__b" and shows as "a_b".
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace

Result<GRef<DbusmenuServer>> export_dbus_menu(const char* path, const std::vector<TrayMenuItem>& items,
                                              const MenuHandler* on_menu) {
  GRef<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  if (!root.get()) return fail("the tray menu cannot be created");
  for (const auto& entry : items) {
    GRef<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
    if (!item.get()) return fail("a tray menu item cannot be created");
    // An empty id marks a separator; its text is ignored and no click is connected.
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, plain_label(entry.text).c_str());
      dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      tag(G_OBJECT(item.get()), entry.id);
      g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer data) { dispatch(G_OBJECT(mi), data); }),
                       const_cast<MenuHandler*>(on_menu));
    }
    // The root takes its own reference, so the item survives the end of this round.
    if (!dbusmenu_menuitem_child_append(root.get(), item.get())) return fail("the tray menu cannot hold its items");
  }
  GRef<DbusmenuServer> server(dbusmenu_server_new(path));
  if (!server.get()) return fail("the tray menu cannot be exported");
  dbusmenu_server_set_root(server.get(), root.get());
  return server;
}

Result<GRef<GtkWidget>> make_gtk_menu(const std::vector<TrayMenuItem>& items, const MenuHandler* on_menu) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail("the tray menu cannot be created");
  // Sinking gives us a real reference, so an early return below destroys the menu through the
  // wrapper.
  GRef<GtkWidget> owned(GTK_WIDGET(g_object_ref_sink(menu)));
  for (const auto& entry : items) {
    // The plain label constructor reads no mnemonics, so the text needs no doubled underscores
    // here.
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!item) return fail("a tray menu item cannot be created");
    if (!entry.id.empty()) {
      tag(G_OBJECT(item), entry.id);
      g_signal_connect(item, "activate",
                       G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) { dispatch(G_OBJECT(mi), data); }),
                       const_cast<MenuHandler*>(on_menu));
    }
    // The menu takes over the item's floating reference. Items start hidden and popping up the
    // menu does not show them, hence the call after this one.
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  return owned;
}

}  // namespace hushlet::shell::gtk
