#pragma once
// Names the desktop portals expect from a client: request and session object paths and the
// global shortcut built from a hotkey. Plain text, no D-Bus here, so it is tested without a bus.
#include <optional>
#include <string>
#include <string_view>

#include "shell/services.h"

namespace hushlet::shell::gtk {

// The object path the portal gives the Request of a call made with `token` by the connection
// `unique_name` (":1.42"): known before the call, so the Response can be awaited without a race.
std::string request_path(std::string_view unique_name, std::string_view token);
std::string session_path(std::string_view unique_name, std::string_view token);

// The trigger in the XDG shortcuts format: modifiers CTRL, ALT,
// SHIFT, LOGO then the key's keysym name, joined by "+" ("CTRL+ALT+k"). None for an unknown key.
std::optional<std::string> shortcut_trigger(const Hotkey& hotkey);

// The id of our one shortcut. It carries the trigger, so a changed choice is a new shortcut to
// the desktop rather than one it may keep bound to the old keys.
std::string shortcut_id(std::string_view trigger);

}  // namespace hushlet::shell::gtk
