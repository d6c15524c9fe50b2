#pragma once
// The CLIPBOARD selection through GtkClipboard. Create on the main thread after gtk_init;
// its methods may be called from any thread (they hand the work to the main thread).
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

// `with_primary`: the PRIMARY selection is watched too and offered as primary_selection(); worth
// it where XWayland bridges the Wayland primary selection to X11 clients (GNOME).
std::unique_ptr<Clipboard> make_clipboard(MainThread& main_thread, bool with_primary = false);

// On the main thread at quit: hands the content we own and marked for keeping (the user's own,
// put back after a capture) to the session's clipboard manager. Returns at once without one.
void store_clipboard();

}  // namespace hushlet::shell::gtk
