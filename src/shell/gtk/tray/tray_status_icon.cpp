#include "shell/gtk/tray/tray_status_icon.h"

// GtkStatusIcon is deprecated, yet it is the only GTK 3 way into an XEmbed system tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace hushlet::shell::gtk {

StatusIconFallback::StatusIconFallback(GdkPixbuf* template_image, const std::string& tooltip, GtkWidget* menu,
                                       std::function<void(TrayClick)> on_icon)
    : icon_(gtk_status_icon_new()), template_(template_image), menu_(menu), on_icon_(std::move(on_icon)) {
  gtk_status_icon_set_visible(icon_, FALSE);
  gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
  gtk_status_icon_set_from_pixbuf(icon_, render_for_panel(template_, 22).get());

  // Drawn afresh at the tray's size so the outline stays one pixel wide.
  g_signal_connect(icon_, "size-changed", G_CALLBACK(+[](GtkStatusIcon* icon, int size, gpointer p) -> gboolean {
                     if (size <= 0) return FALSE;
                     auto* self = static_cast<StatusIconFallback*>(p);
                     gtk_status_icon_set_from_pixbuf(icon, render_for_panel(self->template_, size).get());
                     return TRUE;
                   }),
                   this);
  // The primary click counts on release, as on the D-Bus item; "activate" would fire on the press.
  g_signal_connect(icon_, "button-press-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton*, gpointer p) -> gboolean {
                     static_cast<StatusIconFallback*>(p)->on_icon_(TrayClick::Other);
                     return FALSE;  // lets GTK raise "popup-menu" for the secondary button
                   }),
                   this);
  g_signal_connect(icon_, "button-release-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer p) -> gboolean {
                     static_cast<StatusIconFallback*>(p)->on_icon_(event->button == GDK_BUTTON_PRIMARY
                                                                       ? TrayClick::PrimaryUp
                                                                       : TrayClick::Other);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer p) {
                     gtk_menu_popup_at_pointer(GTK_MENU(static_cast<StatusIconFallback*>(p)->menu_), nullptr);
                   }),
                   this);
}

StatusIconFallback::~StatusIconFallback() {
  g_signal_handlers_disconnect_by_data(icon_, this);
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
}

void StatusIconFallback::set_visible(bool visible) { gtk_status_icon_set_visible(icon_, visible); }

}  // namespace hushlet::shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
