/*
 * Parses hotkey text such as "Ctrl+Alt+K" into a modifier mask and a W3C key code, or an error
 * that quotes the text or the part at fault. Text with a '+' is split, and its parts are trimmed,
 * upper-cased and looked up first as modifiers, then as keys; text without one is looked up whole
 * as a key. Trimming and upper-casing both step through UTF-8 with next_code_point, so malformed
 * bytes end in a failed lookup. The two name tables are built on first use and must hold
 * upper-case names to be found.
 */
#include "core/accelerator.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace hushlet {
namespace {

using shell::Hotkey;

// Several spellings share one bit, and the whole CMDORCTRL family resolves to kSuper, not
// kControl.
const std::unordered_map<std::string, uint8_t>& modifier_names() {
  static const std::unordered_map<std::string, uint8_t> names = {
      {"ALT", shell::kAlt},          {"OPTION", shell::kAlt},           {"CTRL", shell::kControl},
      {"CONTROL", shell::kControl},  {"SHIFT", shell::kShift},          {"SUPER", shell::kSuper},
      {"CMD", shell::kSuper},        {"COMMAND", shell::kSuper},        {"CMDORCTRL", shell::kSuper},
      {"CMDORCONTROL", shell::kSuper}, {"COMMANDORCTRL", shell::kSuper}, {"COMMANDORCONTROL", shell::kSuper},
  };
  return names;
}

// Upper-case key name -> W3C `code` of the physical key.
const std::unordered_map<std::string, std::string>& key_names() {
  // The lambda runs once, at the first call; C++ makes other threads wait while a local static is
  // being built.
  static const auto names = [] {
    std::unordered_map<std::string, std::string> m;
    for (char c = 'A'; c <= 'Z'; ++c) {
      // For 'K', both "K" and "KEYK" get "KeyK". The inner assignment's reference stays valid if
      // the outer insert rehashes, since unordered_map does not move its elements.
      m[std::string(1, c)] = m[std::string("KEY") + c] = std::string("Key") + c;
    }
    for (char d = '0'; d <= '9'; ++d) {
      m[std::string(1, d)] = m[std::string("DIGIT") + d] = std::string("Digit") + d;
      // A bare digit means the main row: "5" is Digit5, while "NUM5" and "NUMPAD5" are Numpad5.
      m[std::string("NUM") + d] = m[std::string("NUMPAD") + d] = std::string("Numpad") + d;
    }
    for (int f = 1; f <= 24; ++f) m["F" + std::to_string(f)] = "F" + std::to_string(f);
    const std::vector<std::pair<std::vector<std::string>, std::string>> named = {
        {{"`", "BACKQUOTE"}, "Backquote"},
        {{"\\", "BACKSLASH"}, "Backslash"},
        {{"[", "BRACKETLEFT"}, "BracketLeft"},
        {{"]", "BRACKETRIGHT"}, "BracketRight"},
        {{",", "COMMA"}, "Comma"},
        {{"=", "EQUAL"}, "Equal"},
        {{"-", "MINUS"}, "Minus"},
        {{".", "PERIOD"}, "Period"},
        {{"'", "QUOTE"}, "Quote"},
        {{";", "SEMICOLON"}, "Semicolon"},
        {{"/", "SLASH"}, "Slash"},
        {{"BACKSPACE"}, "Backspace"},
        {{"CAPSLOCK"}, "CapsLock"},
        {{"ENTER"}, "Enter"},
        {{"SPACE"}, "Space"},
        {{"TAB"}, "Tab"},
        {{"DELETE"}, "Delete"},
        {{"END"}, "End"},
        {{"HOME"}, "Home"},
        {{"INSERT"}, "Insert"},
        {{"PAGEUP"}, "PageUp"},
        {{"PAGEDOWN"}, "PageDown"},
        {{"PRINTSCREEN"}, "PrintScreen"},
        {{"SCROLLLOCK"}, "ScrollLock"},
        {{"PAUSE", "PAUSEBREAK"}, "Pause"},
        {{"ESC", "ESCAPE"}, "Escape"},
        {{"UP", "ARROWUP"}, "ArrowUp"},
        {{"DOWN", "ARROWDOWN"}, "ArrowDown"},
        {{"LEFT", "ARROWLEFT"}, "ArrowLeft"},
        {{"RIGHT", "ARROWRIGHT"}, "ArrowRight"},
        {{"NUMADD", "NUMPADADD", "NUMPLUS", "NUMPADPLUS"}, "NumpadAdd"},
        {{"NUMSUBTRACT", "NUMPADSUBTRACT"}, "NumpadSubtract"},
        {{"NUMMULTIPLY", "NUMPADMULTIPLY"}, "NumpadMultiply"},
        {{"NUMDIVIDE", "NUMPADDIVIDE"}, "NumpadDivide"},
        {{"NUMDECIMAL", "NUMPADDECIMAL"}, "NumpadDecimal"},
        {{"NUMENTER", "NUMPADENTER"}, "NumpadEnter"},
        {{"NUMEQUAL", "NUMPADEQUAL"}, "NumpadEqual"},
        {{"NUMLOCK"}, "NumLock"},
        {{"AUDIOVOLUMEUP", "VOLUMEUP"}, "AudioVolumeUp"},
        {{"AUDIOVOLUMEDOWN", "VOLUMEDOWN"}, "AudioVolumeDown"},
        {{"AUDIOVOLUMEMUTE", "VOLUMEMUTE"}, "AudioVolumeMute"},
        {{"MEDIAPLAY"}, "MediaPlay"},
        {{"MEDIAPAUSE"}, "MediaPause"},
        {{"MEDIAPLAYPAUSE"}, "MediaPlayPause"},
        {{"MEDIASTOP"}, "MediaStop"},
        {{"MEDIATRACKNEXT"}, "MediaTrackNext"},
        {{"MEDIATRACKPREV", "MEDIATRACKPREVIOUS"}, "MediaTrackPrevious"},
    };
    for (const auto& [aliases, code] : named)
      for (const auto& alias : aliases) m[alias] = code;
    return m;
  }();
  return names;
}

// The full upper-case form, exact for every text that can equal a name: names are ASCII, and the
// only non-ASCII characters whose full upper case is ASCII are these. Anything else stays as it is
// and so never matches.
std::string full_upper(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    if (c >= U'a' && c <= U'z') {
      out += static_cast<char>(c - U'a' + U'A');
      continue;
    }
    // One character may become several letters. With a long s in place of its s, "esc" still
    // becomes "ESC" and is found.
    switch (c) {
      case 0x00DF: out += "SS"; break;   // ß
      case 0x0131: out += "I"; break;    // dotless i
      case 0x017F: out += "S"; break;    // long s
      case 0xFB00: out += "FF"; break;   // ligatures
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      default: out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Returns a view into the caller's text. For " A " begin stops at 1 and end at 2, leaving "A"; a
// part of nothing but spaces gives an empty view, which the parser rejects.
std::string_view trim_white_space(std::string_view part) {
  std::size_t begin = 0;
  for (std::size_t pos = 0; pos < part.size();) {
    if (!is_unicode_white_space(next_code_point(part, pos))) break;
    begin = pos;
  }
  // Walk forward keeping the end of the last non-space character: UTF-8 is decoded front to back.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < part.size();) {
    if (!is_unicode_white_space(next_code_point(part, pos))) end = pos;
  }
  return part.substr(begin, end - begin);
}

// Always yields at least one piece, even for empty text, so a count of one means that there was no
// '+'. "Ctrl++" gives "Ctrl" and two empty pieces, which is why the plus key cannot be written as
// its own character.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t plus; (plus = text.find('+', start)) != std::string_view::npos; start = plus + 1)
    parts.push_back(text.substr(start, plus - start));
  parts.push_back(text.substr(start));
  return parts;
}

std::unexpected<std::string> unsupported_key(std::string_view part) {
  return fail("unsupported key \"" + std::string(part) + "\"");
}

}  // namespace

// Decodes the character at pos, which must be less than the size, and moves pos past it. A
// malformed sequence gives U+FFFD and moves on by one byte only, so callers' loops always advance
// and decoding can resume at the next valid lead.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return text[pos++];
  // Continuation bytes, C0, C1 and anything from F5 up cannot start a sequence and give -1.
  int extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xC2 && lead <= 0xDF ? 1 : -1;
  // The last byte needed is at pos + extra, so a sequence cut short by the end of the text is
  // rejected before any read beyond it.
  if (extra < 0 || pos + extra >= text.size()) {
    ++pos;
    return 0xFFFD;
  }
  // Keeps the lead's payload: five, four or three bits for one, two or three extra bytes. For C3
  // 9F the lead gives 3, and (3 << 6) | 0x1F is 0xDF, the ß.
  char32_t c = lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // The lead ranges alone let some of these through: E0 80 80 has a valid lead but decodes to 0,
  // below the 0x800 minimum for three bytes.
  if (c < kMin[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    ++pos;
    return 0xFFFD;
  }
  pos += extra + 1;
  return c;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// "ctrl + shift+k" becomes kControl | kShift with the code "KeyK". Modifiers may come in any order
// and repeat, as they are combined with OR, but exactly one key must follow them.
Result<shell::Hotkey> parse_accelerator(std::string_view text) {
  const auto parts = split_plus(text);
  // A lone part must be a key and is not trimmed, so "F5" parses while "Ctrl" and " F5" are
  // unsupported keys.
  if (parts.size() == 1) {
    auto key = key_names().find(full_upper(text));
    if (key == key_names().end()) return unsupported_key(text);
    return Hotkey{0, key->second};
  }

  Hotkey hotkey;
  bool have_key = false;
  for (std::string_view raw : parts) {
    std::string_view part = trim_white_space(raw);
    // Tested before the key-order rule, so "K+" is reported as an empty part and "K+Ctrl" as a key
    // that does not come last.
    if (part.empty()) return fail("empty part in \"" + std::string(text) + "\"");
    if (have_key) return fail("invalid format \"" + std::string(text) + "\": the key must come last");
    std::string upper = full_upper(part);
    if (auto mod = modifier_names().find(upper); mod != modifier_names().end()) {
      hotkey.modifiers |= mod->second;
      continue;
    }
    auto key = key_names().find(upper);
    if (key == key_names().end()) return unsupported_key(part);
    hotkey.code = key->second;
    have_key = true;
  }
  // Reached with modifiers only, as in "Ctrl+Shift".
  if (!have_key) return fail("invalid format \"" + std::string(text) + "\": no key");
  return hotkey;
}

}  // namespace hushlet
