#include "shell/gtk/tray/tray.h"

#include "shell/gtk/tray/tray_image.h"
#include "shell/gtk/tray/tray_menu.h"
#include "shell/gtk/tray/tray_sni.h"
#include "shell/gtk/tray/tray_status_icon.h"

namespace hushlet::shell::gtk {
namespace {

constexpr char kMenuPath[] = "/MenuBar";

// The D-Bus item is always exported; the GtkStatusIcon shows only while no StatusNotifierItem host
// is there to show the item, and hides again once one appears.
class GtkTray final : public Tray {
 public:
  Result<void> build(const TrayIconSpec& spec, std::function<void(TrayClick)> on_icon,
                     std::function<void(const std::string&)> on_menu) override {
    if (sni_) return fail("the tray icon is already built");
    on_icon_ = std::move(on_icon);
    on_menu_ = std::move(on_menu);

    auto gtk_menu = make_gtk_menu(spec.menu, &on_menu_);
    if (!gtk_menu) return std::unexpected(gtk_menu.error());
    gtk_menu_ = std::move(*gtk_menu);
    auto image = decode_template_png(spec.png);
    if (!image) return std::unexpected(image.error());
    image_ = std::move(*image);

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      std::string why = error->message;
      g_error_free(error);
      return fail("the tray icon needs the session bus: " + why);
    }
    GRef<GDBusConnection> bus_ref(bus);
    auto dbus_menu = export_dbus_menu(kMenuPath, spec.menu, &on_menu_);
    if (!dbus_menu) return std::unexpected(dbus_menu.error());
    dbus_menu_ = std::move(*dbus_menu);

    fallback_ = std::make_unique<StatusIconFallback>(image_.get(), spec.tooltip, gtk_menu_.get(),
                                                     [this](TrayClick click) { on_icon_(click); });
    auto sni = StatusNotifierItem::create(
        bus,
        {.id = item_id(spec.id), .tooltip = spec.tooltip, .pixmaps = sni_pixmaps(image_.get()), .menu_path = kMenuPath},
        {.activate = [this] { on_icon_(TrayClick::PrimaryUp); },
         .secondary_activate = [this] { on_icon_(TrayClick::Other); },
         .context_menu =
             [this](int x, int y) {
               on_icon_(TrayClick::Other);
               popup_menu_at(x, y);
             },
         .hosted = [this](bool hosted) { fallback_->set_visible(!hosted); }});
    if (!sni) return std::unexpected(sni.error());
    sni_ = std::move(*sni);
    return {};
  }

  ~GtkTray() override {
    sni_.reset();  // its hosted handler reaches the fallback
    fallback_.reset();
    if (gtk_menu_.get()) gtk_widget_destroy(gtk_menu_.get());
  }

 private:
  // Hosts key their per-item settings by Id, so it must be unique to us and stable across runs.
  static std::string item_id(const std::string& icon_id) {
    const char* program = g_get_prgname();
    return std::string(program ? program : "hushlet") + "-" + icon_id;
  }

  // A host that cannot draw menus itself asks us, with the pointer position in screen coordinates.
  // GTK wants a triggering event to take its grab; a D-Bus call has none, so one is made up.
  void popup_menu_at(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = gdk_get_default_root_window();
    if (!display || !root) return;
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    trigger->button.x = trigger->button.x_root = x;
    trigger->button.y = trigger->button.y_root = y;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    const GdkRectangle at = {x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(gtk_menu_.get()), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    gdk_event_free(trigger);
  }

  std::function<void(TrayClick)> on_icon_;
  MenuHandler on_menu_;
  GRef<GtkWidget> gtk_menu_;
  GRef<GdkPixbuf> image_;
  GRef<DbusmenuServer> dbus_menu_;
  std::unique_ptr<StatusIconFallback> fallback_;
  std::unique_ptr<StatusNotifierItem> sni_;
};

}  // namespace

std::unique_ptr<Tray> make_tray() { return std::make_unique<GtkTray>(); }

}  // namespace hushlet::shell::gtk
