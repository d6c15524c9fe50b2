#include <gtest/gtest.h>

#include "core/accelerator.h"

namespace hushlet {
namespace {

using shell::Hotkey;
constexpr uint8_t C = shell::kControl, A = shell::kAlt, S = shell::kShift, M = shell::kSuper;

struct Accepted {
  const char* text;
  Hotkey hotkey;
};

TEST(Accelerator, AcceptsModifiersThenOneKey) {
  const Accepted cases[] = {
      {"Control+Alt+K", {C | A, "KeyK"}},
      {"control + shift + k", {C | S, "KeyK"}},
      {"K", {0, "KeyK"}},
      {"k", {0, "KeyK"}},
      {"Space", {0, "Space"}},
      {"Ctrl+Ctrl+1", {C, "Digit1"}},  // naming a modifier twice is harmless
      {"Option+Cmd+Digit9", {A | M, "Digit9"}},
      {"Super+CmdOrCtrl+CommandOrControl+F24", {M, "F24"}},
      {"Shift+`", {S, "Backquote"}},
      {"Shift+\\", {S, "Backslash"}},
      {"Alt+'", {A, "Quote"}},
      {"Alt+=", {A, "Equal"}},
      {"Alt+-", {A, "Minus"}},
      {"Alt+.", {A, "Period"}},
      {"Alt+,", {A, "Comma"}},
      {"Alt+;", {A, "Semicolon"}},
      {"Alt+/", {A, "Slash"}},
      {"Alt+[", {A, "BracketLeft"}},
      {"Alt+]", {A, "BracketRight"}},
      {"Ctrl+Esc", {C, "Escape"}},
      {"Ctrl+PauseBreak", {C, "Pause"}},
      {"Ctrl+Up", {C, "ArrowUp"}},
      {"Ctrl+arrowleft", {C, "ArrowLeft"}},
      {"Ctrl+Num0", {C, "Numpad0"}},
      {"Ctrl+NumPlus", {C, "NumpadAdd"}},
      {"Ctrl+NumpadDecimal", {C, "NumpadDecimal"}},
      {"Ctrl+NumLock", {C, "NumLock"}},
      {"Ctrl+PrintScreen", {C, "PrintScreen"}},
      {"VolumeUp", {0, "AudioVolumeUp"}},
      {"Alt+AudioVolumeMute", {A, "AudioVolumeMute"}},
      {"MediaPlayPause", {0, "MediaPlayPause"}},
      {"Shift+MediaTrackPrev", {S, "MediaTrackPrevious"}},
      // Every Unicode white space character trims, not only ASCII ones.
      {"Control\u00A0+\u3000K\u2029", {C, "KeyK"}},
      {"\t\u0085Alt\u1680+\u2000\u200A\u202F\u205F\u2028F5\r\n", {A, "F5"}},
      // Full upper-case forms: long s, dotless i and the "st" ligature become ASCII letters.
      {"\u017Fhift+k", {S, "KeyK"}},
      {"Ctrl+\u0131nsert", {C, "Insert"}},
      {"Ctrl+Media\uFB06op", {C, "MediaStop"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.hotkey.modifiers) << c.text;
    EXPECT_EQ(parsed->code, c.hotkey.code) << c.text;
  }
}

TEST(Accelerator, EveryNameInTheRangedGroups) {
  for (char l = 'A'; l <= 'Z'; ++l) {
    EXPECT_EQ(parse_accelerator(std::string(1, l))->code, std::string("Key") + l);
    EXPECT_EQ(parse_accelerator(std::string("key") + l)->code, std::string("Key") + l);
  }
  for (char d = '0'; d <= '9'; ++d) {
    EXPECT_EQ(parse_accelerator(std::string(1, d))->code, std::string("Digit") + d);
    EXPECT_EQ(parse_accelerator(std::string("NUMPAD") + d)->code, std::string("Numpad") + d);
  }
  for (int f = 1; f <= 24; ++f) EXPECT_EQ(parse_accelerator("f" + std::to_string(f))->code, "F" + std::to_string(f));
}

struct Rejected {
  const char* text;
  const char* kind;  // how the error begins
};

TEST(Accelerator, RejectsWithTheRightKind) {
  const Rejected cases[] = {
      {"Control+K+Shift", "invalid format"},  // a modifier after the key
      {"Control+K+L", "invalid format"},
      {"Control+Shift", "invalid format"},  // no key
      {"Control+", "empty part"},
      {"Control++K", "empty part"},
      {"+K", "empty part"},
      {"Control+ \u00A0 +K", "empty part"},  // white space only
      {"Control+K+", "empty part"},          // empty is found before the misplaced part
      {"Control", "unsupported key"},        // a single part must be a key
      {"", "unsupported key"},
      {" K", "unsupported key"},  // a single part is not trimmed
      {"K ", "unsupported key"},
      {"Meta+K", "unsupported key"},
      {"Win+K", "unsupported key"},
      {"Control+F25", "unsupported key"},
      {"Control+F0", "unsupported key"},
      {"Control+Foo", "unsupported key"},
      {"Control+\u212A", "unsupported key"},  // KELVIN SIGN is already upper case, not K
      {"\uFF2B", "unsupported key"},          // fullwidth K
      {"\u00DF", "unsupported key"},          // upper-cases to SS, not a name
      {"Control+\u200BK", "unsupported key"},  // zero width space is not White_Space
      {"Control+K\xFF", "unsupported key"},   // malformed UTF-8
      {"Ctrl+Plus", "unsupported key"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().rfind(c.kind, 0), 0u) << c.text << " -> " << parsed.error();
  }
}

}  // namespace
}  // namespace hushlet
