/*
 * Looks up a key by its W3C `code` in one constant table and gives back its evdev number, its
 * keysym name or its X keycode. The table is searched from the front for an exact, case-sensitive
 * match, and a name without a row yields nullopt rather than a default. The table is fixed at
 * compile time, so the functions share no mutable state and need no lock. x_keycode goes through
 * evdev_code, so the two accept the same names.
 */
#include "shell/gtk/keyboard/keymap.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>

namespace hushlet::shell::gtk {

namespace {

// One row per key. The strings are views of literals, which last as long as the program, so a view
// handed out stays valid. Rows are found by `code`, which must therefore be unique: a second row
// with the same code would never be reached. Keysyms may repeat, as MediaPlay and MediaPlayPause
// both have XF86AudioPlay, so a keysym does not always lead back to a single code.
struct Entry {
  std::string_view code;
  int evdev;
  std::string_view keysym;  // xkbcommon keysym name of the key on a US layout, as shortcut triggers name it
};

// Every key the accelerator grammar can name, by its W3C `code`.
constexpr auto kKeys = std::to_array<Entry>({
    {"KeyA", KEY_A, "a"}, {"KeyB", KEY_B, "b"}, {"KeyC", KEY_C, "c"}, {"KeyD", KEY_D, "d"}, {"KeyE", KEY_E, "e"},
    {"KeyF", KEY_F, "f"}, {"KeyG", KEY_G, "g"}, {"KeyH", KEY_H, "h"}, {"KeyI", KEY_I, "i"}, {"KeyJ", KEY_J, "j"},
    {"KeyK", KEY_K, "k"}, {"KeyL", KEY_L, "l"}, {"KeyM", KEY_M, "m"}, {"KeyN", KEY_N, "n"}, {"KeyO", KEY_O, "o"},
    {"KeyP", KEY_P, "p"}, {"KeyQ", KEY_Q, "q"}, {"KeyR", KEY_R, "r"}, {"KeyS", KEY_S, "s"}, {"KeyT", KEY_T, "t"},
    {"KeyU", KEY_U, "u"}, {"KeyV", KEY_V, "v"}, {"KeyW", KEY_W, "w"}, {"KeyX", KEY_X, "x"}, {"KeyY", KEY_Y, "y"},
    {"KeyZ", KEY_Z, "z"}, {"Digit0", KEY_0, "0"}, {"Digit1", KEY_1, "1"}, {"Digit2", KEY_2, "2"},
    {"Digit3", KEY_3, "3"}, {"Digit4", KEY_4, "4"}, {"Digit5", KEY_5, "5"}, {"Digit6", KEY_6, "6"},
    {"Digit7", KEY_7, "7"}, {"Digit8", KEY_8, "8"}, {"Digit9", KEY_9, "9"}, {"Backquote", KEY_GRAVE, "grave"},
    {"Backslash", KEY_BACKSLASH, "backslash"}, {"BracketLeft", KEY_LEFTBRACE, "bracketleft"},
    {"BracketRight", KEY_RIGHTBRACE, "bracketright"}, {"Comma", KEY_COMMA, "comma"}, {"Equal", KEY_EQUAL, "equal"},
    {"Minus", KEY_MINUS, "minus"}, {"Period", KEY_DOT, "period"}, {"Quote", KEY_APOSTROPHE, "apostrophe"},
    {"Semicolon", KEY_SEMICOLON, "semicolon"}, {"Slash", KEY_SLASH, "slash"},
    {"Backspace", KEY_BACKSPACE, "BackSpace"}, {"CapsLock", KEY_CAPSLOCK, "Caps_Lock"},
    {"Enter", KEY_ENTER, "Return"}, {"Space", KEY_SPACE, "space"}, {"Tab", KEY_TAB, "Tab"},
    {"Delete", KEY_DELETE, "Delete"}, {"End", KEY_END, "End"}, {"Home", KEY_HOME, "Home"},
    {"Insert", KEY_INSERT, "Insert"}, {"PageUp", KEY_PAGEUP, "Page_Up"}, {"PageDown", KEY_PAGEDOWN, "Page_Down"},
    {"PrintScreen", KEY_SYSRQ, "Print"}, {"ScrollLock", KEY_SCROLLLOCK, "Scroll_Lock"}, {"Pause", KEY_PAUSE, "Pause"},
    {"Escape", KEY_ESC, "Escape"}, {"ArrowUp", KEY_UP, "Up"}, {"ArrowDown", KEY_DOWN, "Down"},
    {"ArrowLeft", KEY_LEFT, "Left"}, {"ArrowRight", KEY_RIGHT, "Right"}, {"Numpad0", KEY_KP0, "KP_0"},
    {"Numpad1", KEY_KP1, "KP_1"}, {"Numpad2", KEY_KP2, "KP_2"}, {"Numpad3", KEY_KP3, "KP_3"},
    {"Numpad4", KEY_KP4, "KP_4"}, {"Numpad5", KEY_KP5, "KP_5"}, {"Numpad6", KEY_KP6, "KP_6"},
    {"Numpad7", KEY_KP7, "KP_7"}, {"Numpad8", KEY_KP8, "KP_8"}, {"Numpad9", KEY_KP9, "KP_9"},
    {"NumpadAdd", KEY_KPPLUS, "KP_Add"}, {"NumpadSubtract", KEY_KPMINUS, "KP_Subtract"},
    {"NumpadMultiply", KEY_KPASTERISK, "KP_Multiply"}, {"NumpadDivide", KEY_KPSLASH, "KP_Divide"},
    {"NumpadDecimal", KEY_KPDOT, "KP_Decimal"}, {"NumpadEnter", KEY_KPENTER, "KP_Enter"},
    {"NumpadEqual", KEY_KPEQUAL, "KP_Equal"}, {"NumLock", KEY_NUMLOCK, "Num_Lock"}, {"F1", KEY_F1, "F1"},
    {"F2", KEY_F2, "F2"}, {"F3", KEY_F3, "F3"}, {"F4", KEY_F4, "F4"}, {"F5", KEY_F5, "F5"}, {"F6", KEY_F6, "F6"},
    {"F7", KEY_F7, "F7"}, {"F8", KEY_F8, "F8"}, {"F9", KEY_F9, "F9"}, {"F10", KEY_F10, "F10"},
    {"F11", KEY_F11, "F11"}, {"F12", KEY_F12, "F12"}, {"F13", KEY_F13, "F13"}, {"F14", KEY_F14, "F14"},
    {"F15", KEY_F15, "F15"}, {"F16", KEY_F16, "F16"}, {"F17", KEY_F17, "F17"}, {"F18", KEY_F18, "F18"},
    {"F19", KEY_F19, "F19"}, {"F20", KEY_F20, "F20"}, {"F21", KEY_F21, "F21"}, {"F22", KEY_F22, "F22"},
    {"F23", KEY_F23, "F23"}, {"F24", KEY_F24, "F24"}, {"AudioVolumeUp", KEY_VOLUMEUP, "XF86AudioRaiseVolume"},
    {"AudioVolumeDown", KEY_VOLUMEDOWN, "XF86AudioLowerVolume"}, {"AudioVolumeMute", KEY_MUTE, "XF86AudioMute"},
    {"MediaPlay", KEY_PLAY, "XF86AudioPlay"}, {"MediaPause", KEY_PAUSECD, "XF86AudioPause"},
    {"MediaPlayPause", KEY_PLAYPAUSE, "XF86AudioPlay"}, {"MediaStop", KEY_STOPCD, "XF86AudioStop"},
    {"MediaTrackNext", KEY_NEXTSONG, "XF86AudioNext"}, {"MediaTrackPrevious", KEY_PREVIOUSSONG, "XF86AudioPrev"},
});

}  // namespace

std::optional<int> evdev_code(std::string_view w3c_code) {
  // The projection compares the `code` member alone: "KeyK" stops at its row and gives KEY_K,
  // which is 37, while "keyk" or "K" runs to the end and gives nullopt.
  auto it = std::ranges::find(kKeys, w3c_code, &Entry::code);
  if (it == kKeys.end()) return std::nullopt;
  return it->evdev;
}

std::optional<std::string_view> keysym_name(std::string_view w3c_code) {
  auto it = std::ranges::find(kKeys, w3c_code, &Entry::code);
  if (it == kKeys.end()) return std::nullopt;
  // Often not the W3C name itself: "Enter" gives "Return" and "PageUp" gives "Page_Up".
  return it->keysym;
}

std::optional<int> x_keycode(std::string_view w3c_code) {
  auto code = evdev_code(w3c_code);
  if (!code) return std::nullopt;
  // For "KeyK" this is 37 + 8 = 45. The check above has to come first, because reading an empty
  // optional is undefined.
  return *code + kXKeycodeOffset;
}

}  // namespace hushlet::shell::gtk
