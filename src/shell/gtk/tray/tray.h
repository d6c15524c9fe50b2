#pragma once
// The tray icon: our own StatusNotifierItem over D-Bus, with a GtkStatusIcon fallback for
// XEmbed-only trays. Create on the main thread after gtk_init.
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

std::unique_ptr<Tray> make_tray();

}  // namespace hushlet::shell::gtk
