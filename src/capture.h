#pragma once
// Selection capture: a hotkey press makes the frontmost application copy its selection.
#include "app.h"

namespace hushlet {

// The handler given to the global hotkey service. Key-down starts a capture; never blocks.
void on_hotkey(App& app, const shell::Hotkey& hotkey, shell::KeyState state);

// One capture, on the calling thread: its outputs are "hotkey-capture", the clipboard and stderr.
void capture_selection(App& app);

}  // namespace hushlet
