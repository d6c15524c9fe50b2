/*
 * Maps W3C `code` names to evdev numbers and X keycodes. Both functions rest on one compile-time
 * table of name and number pairs: evdev_code scans it, and x_keycode takes that result and shifts
 * it by a fixed offset. An unknown name passes through both as nullopt, so a caller has to check
 * before using the number. Nothing is written after compilation, so calls from several threads do
 * not disturb each other.
 */
#include "shell/gtk/keymap.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <utility>

namespace hushlet::shell::gtk {

namespace {

// X keycodes start at 8, so the X server's evdev keymap places each kernel code eight higher:
// KEY_ESC, which is 1, becomes 9.
constexpr int kXKeycodeOffset = 8;

using Entry = std::pair<std::string_view, int>;

// Every key the accelerator grammar can name, by its W3C `code`.
constexpr auto kKeys = std::to_array<Entry>({
    {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E},
    {"KeyF", KEY_F}, {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J},
    {"KeyK", KEY_K}, {"KeyL", KEY_L}, {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O},
    {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R}, {"KeyS", KEY_S}, {"KeyT", KEY_T},
    {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X}, {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4},
    {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7}, {"Digit8", KEY_8}, {"Digit9", KEY_9},
    {"Backquote", KEY_GRAVE}, {"Backslash", KEY_BACKSLASH}, {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE}, {"Comma", KEY_COMMA}, {"Equal", KEY_EQUAL},
    {"Minus", KEY_MINUS}, {"Period", KEY_DOT}, {"Quote", KEY_APOSTROPHE},
    {"Semicolon", KEY_SEMICOLON}, {"Slash", KEY_SLASH},
    {"Backspace", KEY_BACKSPACE}, {"CapsLock", KEY_CAPSLOCK}, {"Enter", KEY_ENTER},
    {"Space", KEY_SPACE}, {"Tab", KEY_TAB}, {"Delete", KEY_DELETE}, {"End", KEY_END},
    {"Home", KEY_HOME}, {"Insert", KEY_INSERT}, {"PageUp", KEY_PAGEUP}, {"PageDown", KEY_PAGEDOWN},
    {"PrintScreen", KEY_SYSRQ}, {"ScrollLock", KEY_SCROLLLOCK}, {"Pause", KEY_PAUSE},
    {"Escape", KEY_ESC},
    {"ArrowUp", KEY_UP}, {"ArrowDown", KEY_DOWN}, {"ArrowLeft", KEY_LEFT}, {"ArrowRight", KEY_RIGHT},
    {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9}, {"NumpadAdd", KEY_KPPLUS},
    {"NumpadSubtract", KEY_KPMINUS}, {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadDivide", KEY_KPSLASH}, {"NumpadDecimal", KEY_KPDOT}, {"NumpadEnter", KEY_KPENTER},
    {"NumpadEqual", KEY_KPEQUAL}, {"NumLock", KEY_NUMLOCK},
    {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5},
    {"F6", KEY_F6}, {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10},
    {"F11", KEY_F11}, {"F12", KEY_F12}, {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15},
    {"F16", KEY_F16}, {"F17", KEY_F17}, {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20},
    {"F21", KEY_F21}, {"F22", KEY_F22}, {"F23", KEY_F23}, {"F24", KEY_F24},
    {"AudioVolumeUp", KEY_VOLUMEUP}, {"AudioVolumeDown", KEY_VOLUMEDOWN},
    {"AudioVolumeMute", KEY_MUTE}, {"MediaPlay", KEY_PLAYCD}, {"MediaPause", KEY_PAUSECD},
    {"MediaPlayPause", KEY_PLAYPAUSE}, {"MediaStop", KEY_STOPCD}, {"MediaTrackNext", KEY_NEXTSONG},
    {"MediaTrackPrevious", KEY_PREVIOUSSONG},
});

}  // namespace

std::optional<int> evdev_code(std::string_view w3c_code) {
  // Entry::first is the name, so this is an exact comparison of names: "Space" finds KEY_SPACE,
  // 57, but "space" and an empty name find nothing. The scan stops at the first match, so a
  // repeated name would leave its later row unused.
  auto it = std::ranges::find(kKeys, w3c_code, &Entry::first);
  if (it == kKeys.end()) return std::nullopt;
  return it->second;
}

std::optional<int> x_keycode(std::string_view w3c_code) {
  auto code = evdev_code(w3c_code);
  // An unknown name must leave here, before the offset is added; otherwise it could not be told
  // from a real key.
  if (!code) return std::nullopt;
  // "Space" gives 57 + 8 = 65.
  return *code + kXKeycodeOffset;
}

}  // namespace hushlet::shell::gtk
