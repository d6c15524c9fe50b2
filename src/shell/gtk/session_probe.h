#pragma once
// Finds out what the running session offers: a Wayland compositor and its globals (on a private
// connection of its own), and the desktop portal's interfaces on the session bus. On Wayland it
// first registers `app_id` with the portal (whose desktop file must be installed), so every
// portal call after it is made as that application. Blocks for at most a few seconds; call once
// at start-up, before any other portal call.
#include <string>

#include "shell/gtk/session.h"

namespace hushlet::shell::gtk {

SessionCaps probe_session(const std::string& app_id = {});

}  // namespace hushlet::shell::gtk
