#pragma once
// Finds out what the running session offers: a Wayland compositor and its globals (on a private
// connection of its own), and the desktop portal's interfaces on the session bus. Blocks for at
// most a few seconds; call once at start-up.
#include "shell/gtk/session.h"

namespace hushlet::shell::gtk {

SessionCaps probe_session();

}  // namespace hushlet::shell::gtk
