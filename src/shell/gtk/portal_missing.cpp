// No portal mechanisms in this build yet: the capture factory falls back to the next in line.
#include "shell/gtk/portal.h"

namespace hushlet::shell::gtk {

std::unique_ptr<GlobalHotkeyService> make_portal_hotkeys(const PortalContext&, HotkeyHandler) { return nullptr; }

std::unique_ptr<InputSynthesizer> make_portal_input(const PortalContext&) { return nullptr; }

}  // namespace hushlet::shell::gtk
