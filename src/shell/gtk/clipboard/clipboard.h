#pragma once
// The CLIPBOARD selection through GtkClipboard. Create on the main thread after gtk_init;
// its methods may be called from any thread (they hand the work to the main thread).
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

// Whether the PRIMARY selection is watched too and offered as primary_selection(), and how its age
// is told. XWayland bridges the Wayland primary selection to X11 clients (GNOME), but its owner's
// times are the bridge's: there only the changes seen while we run are dated. On X11 the owner's
// own ownership time is compared with the server's clock, and a selection made before we started
// is dated by the owner's TIMESTAMP.
enum class PrimaryWatch { kNone, kSeenChanges, kServerTime };

std::unique_ptr<Clipboard> make_clipboard(MainThread& main_thread, PrimaryWatch primary = PrimaryWatch::kNone);

// On the main thread at quit: hands the content we own and marked for keeping (the user's own,
// put back after a capture) to the session's clipboard manager. Returns at once without one.
void store_clipboard();

}  // namespace hushlet::shell::gtk
