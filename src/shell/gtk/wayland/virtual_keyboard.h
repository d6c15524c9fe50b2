#pragma once
// The copy keystroke through zwp_virtual_keyboard_v1 (wlroots compositors), on a Wayland
// connection of its own. Null when the compositor offers no virtual keyboard.
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

std::unique_ptr<InputSynthesizer> make_virtual_keyboard_input();

}  // namespace hushlet::shell::gtk
