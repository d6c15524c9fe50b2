/*
 * Copies the text byte by byte, swapping control characters for escapes and counting them.
 */
#include "terminal_text.h"

#include <cstdio>

namespace hushlet::open {

ShownText for_terminal(std::string_view text) {
  ShownText shown;
  shown.text.reserve(text.size());
  char escape[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The 0 after the last byte lets a final lone 0xC2 be copied unchanged.
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F: C1 controls, CSI among them
      // UTF-8 writes these as 0xC2 and a byte equal to the code point, so `next` is printed, then
      // skipped.
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      ++i;
    } else {
      shown.text.push_back(static_cast<char>(c));
      continue;
    }
    shown.text += escape;
    ++shown.replaced;
  }
  return shown;
}

}  // namespace hushlet::open
