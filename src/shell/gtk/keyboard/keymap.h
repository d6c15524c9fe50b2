#pragma once
// Key names to physical key positions. A hotkey names where a key sits on the keyboard (its W3C
// UI Events `code`), never the character it types, so it stays put across keyboard layouts.
// No X11 header here: the table is plain data and is tested without a display.
#include <optional>
#include <string_view>

namespace hushlet::shell::gtk {

// The Linux evdev code (linux/input-event-codes.h) of a W3C `code`; none for a name we don't map.
std::optional<int> evdev_code(std::string_view w3c_code);

// The xkbcommon keysym name of that key on a US layout ("k", "space", "F5"), as shortcut triggers
// of the desktop portals name keys.
std::optional<std::string_view> keysym_name(std::string_view w3c_code);

// The X server's evdev keymap numbers keys as evdev code + 8.
inline constexpr int kXKeycodeOffset = 8;

// The X keycode of that position.
std::optional<int> x_keycode(std::string_view w3c_code);

}  // namespace hushlet::shell::gtk
