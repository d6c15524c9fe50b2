/*
 * Describes the tray icon and hands it to the tray service with two callbacks, which turn clicks
 * into a shown window plus an event, or into an exit.
 */
#include "core/tray.h"

#include "core/startup.h"

namespace hushlet {

shell::TrayIconSpec tray_icon_spec() {
  // Menu ids must match the strings compared in on_tray_menu.
  return {
      .id = "main",
      .png = std::string(tray_icon_png()),
      .template_image = true,
      .tooltip = "Hushlet",
      .menu = {{"request", "Request a secret…"}, {"settings", "Settings…"}, {"account", "Account (coming soon)"}, {"", ""}, {"quit", "Quit Hushlet"}},
      .menu_on_primary_click = false,
  };
}

Result<void> build_tray(App& app) {
  if (!app.services.tray) return fail("no tray service");
  // Both callbacks capture app by reference, so it must outlive any click the service can still
  // report.
  return app.services.tray->build(
      tray_icon_spec(), [&app](shell::TrayClick click) { on_tray_icon(app, click); },
      [&app](const std::string& id) { on_tray_menu(app, id); });
}

static void show_and_send(App& app, const char* event) {
  show_main_window(app);
  // Without an event service the window still comes up.
  if (app.services.events) (void)app.services.events->emit(event, nullptr);
}

void on_tray_icon(App& app, shell::TrayClick click) {
  if (click == shell::TrayClick::PrimaryUp) show_and_send(app, "window-activated");
}

void on_tray_menu(App& app, const std::string& id) {
  // An unmatched id, such as the empty one, does nothing.
  if (id == "request")
    show_and_send(app, "open-request");
  else if (id == "settings")
    show_and_send(app, "open-settings");
  else if (id == "account")
    show_and_send(app, "open-account");
  else if (id == "quit" && app.services.app)
    app.services.app->exit(0);
}

}  // namespace hushlet
