/*
 * Checks that x_keycode turns the name of a physical key into its X keycode. One test compares a
 * table of names with known numbers, one looks for two names landing on the same number, and one
 * feeds in names that must be refused. The result is an optional, empty when the name has no
 * position.
 */
#include "shell/gtk/keyboard/keymap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace hushlet::shell::gtk {
namespace {

// X keycodes of a pc105 keyboard under the evdev rules, as the X server on Xvfb numbers them.
TEST(Keymap, KeyPositionsOfEachGroup) {
  struct Case {
    const char* code;
    int keycode;
  };
  // An X keycode under evdev is the kernel's key code plus 8, so Escape, code 1, is 9 here. The
  // numbers do not run on with the names: F10 is 76, F11 is 95 and F13 is 191.
  const Case cases[] = {
      {"KeyA", 38},        {"KeyC", 54},           {"KeyK", 45},          {"KeyQ", 24},
      {"KeyZ", 52},        {"Digit0", 19},         {"Digit1", 10},        {"Digit9", 18},
      {"Backquote", 49},   {"Backslash", 51},      {"BracketLeft", 34},   {"BracketRight", 35},
      {"Comma", 59},       {"Equal", 21},          {"Minus", 20},         {"Period", 60},
      {"Quote", 48},       {"Semicolon", 47},      {"Slash", 61},         {"Backspace", 22},
      {"CapsLock", 66},    {"Enter", 36},          {"Space", 65},         {"Tab", 23},
      {"Delete", 119},     {"End", 115},           {"Home", 110},         {"Insert", 118},
      {"PageUp", 112},     {"PageDown", 117},      {"PrintScreen", 107},  {"ScrollLock", 78},
      {"Pause", 127},      {"Escape", 9},          {"ArrowUp", 111},      {"ArrowDown", 116},
      {"ArrowLeft", 113},  {"ArrowRight", 114},    {"Numpad0", 90},       {"Numpad5", 84},
      {"Numpad9", 81},     {"NumpadAdd", 86},      {"NumpadSubtract", 82}, {"NumpadMultiply", 63},
      {"NumpadDivide", 106}, {"NumpadDecimal", 91}, {"NumpadEnter", 104},  {"NumpadEqual", 125},
      {"NumLock", 77},     {"F1", 67},             {"F10", 76},           {"F11", 95},
      {"F12", 96},         {"F13", 191},           {"F24", 202},          {"AudioVolumeUp", 123},
      {"AudioVolumeDown", 122}, {"AudioVolumeMute", 121}, {"MediaPlay", 215}, {"MediaPause", 209},
      {"MediaPlayPause", 172}, {"MediaStop", 174},  {"MediaTrackNext", 171}, {"MediaTrackPrevious", 173},
  };
  // An empty optional never equals a number, so an unknown name fails here just as a wrong number
  // does.
  for (const auto& c : cases) EXPECT_EQ(x_keycode(c.code), c.keycode) << c.code;
}

TEST(Keymap, EveryNamedKeyHasItsOwnPosition) {
  // Shared by all four loops, so a clash between groups, such as Digit1 with Numpad1, is caught
  // too.
  std::set<int> seen;
  auto expect_unique = [&](const std::string& code) {
    auto keycode = x_keycode(code);
    // A failed ASSERT leaves only this lambda: the empty optional is not dereferenced, and the
    // loops go on to the next name.
    ASSERT_TRUE(keycode) << code;
    EXPECT_TRUE(seen.insert(*keycode).second) << code << " shares a position";
  };
  for (char c = 'A'; c <= 'Z'; ++c) expect_unique(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) expect_unique(std::string("Digit") + c);
  for (char c = '0'; c <= '9'; ++c) expect_unique(std::string("Numpad") + c);
  for (int f = 1; f <= 24; ++f) expect_unique("F" + std::to_string(f));
}

TEST(Keymap, NamesOutsideTheListHaveNoPosition) {
  // F0 and F25 lie just outside F1 to F24, and a bare prefix or a second digit is not a match.
  for (const char* code : {"", "keya", "KEYA", "A", "F25", "F0", "MetaLeft", "ControlLeft", "Digit10", "Numpad"}) {
    EXPECT_FALSE(x_keycode(code)) << code;
  }
}

}  // namespace
}  // namespace hushlet::shell::gtk
