#pragma once
// Stand-ins for a session that offers no mechanism for a concern: they refuse, as states, so the
// hotkey reads registered false and a capture reports the missing permission.
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

// Registering fails; removing succeeds.
std::unique_ptr<GlobalHotkeyService> make_unavailable_hotkeys();

// Never trusted; posting fails.
std::unique_ptr<InputSynthesizer> make_unavailable_input();

}  // namespace hushlet::shell::gtk
