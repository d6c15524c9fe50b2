#pragma once
// The tray icon and its menu: what it shows and what its clicks do. The panel side is the
// platform's Tray service.
#include <string_view>

#include "core/app.h"

namespace hushlet {

// The 44×44 padlock, a template image (black, drawn by alpha only), as PNG bytes.
std::string_view tray_icon_png();

shell::TrayIconSpec tray_icon_spec();

// Builds the icon with its handlers; any failure is the first error met.
Result<void> build_tray(App& app);

// The handlers, exposed for tests.
void on_tray_icon(App& app, shell::TrayClick click);
void on_tray_menu(App& app, const std::string& id);

}  // namespace hushlet
