/*
 * One strict decoder walks the text and hands each code point to a callback; the validity check,
 * the UTF-16 count and the blank check differ only in that callback.
 */
#include "utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace hushlet::tools {
namespace {

// Calls `each(code_point)` for every character of well-formed UTF-8; false at the first flaw.
template <class Each>
bool decode(std::string_view s, Each each) {
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};  // shortest form for each length
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte announces: 0xE2 gives 2. A byte that cannot
    // lead, such as a stray 0x80, gives 4 and is refused below.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (n == 4 || s.size() - i <= n) return false;
    std::uint32_t cp = n == 0 ? c : c & (0x3Fu >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // The bytes 0xC0 0x80 decode to 0, which is below kMin[1], so the overlong form is refused.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // A callback that stops early still yields true, though the rest of the text has not been
    // checked.
    if (!each(cp)) return true;
    i += n + 1;
  }
  return true;
}

// ECMAScript's WhiteSpace and LineTerminator: what String.prototype.trim() removes.
constexpr std::array<std::uint32_t, 25> kJsSpace = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,
                                                    0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                                    0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                                                    0x202F, 0x205F, 0x3000, 0xFEFF};

}  // namespace

bool is_utf8(std::string_view text) {
  return decode(text, [](std::uint32_t) { return true; });
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  decode(text, [&](std::uint32_t cp) {
    units += cp > 0xFFFF ? 2 : 1;
    return true;
  });
  return units;
}

bool is_blank(std::string_view text) {
  bool blank = true;
  // Stops at the first character outside the table; empty text never reaches the callback and
  // counts as blank.
  decode(text, [&](std::uint32_t cp) {
    blank = std::find(kJsSpace.begin(), kJsSpace.end(), cp) != kJsSpace.end();
    return blank;
  });
  return blank;
}

}  // namespace hushlet::tools
