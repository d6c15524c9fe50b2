#pragma once
// A note's text as it may be shown on a terminal. A terminal obeys control sequences in what it
// prints (set the window title, clear the screen, write the clipboard with OSC 52), and a note's
// text is whatever its writer chose; on a terminal they are shown, not obeyed.
#include <cstddef>
#include <string>
#include <string_view>

namespace hushlet::open {

struct ShownText {
  std::string text;
  std::size_t replaced = 0;  // control characters written as escapes
};

// `text` (UTF-8) with every control character but line feed and tab written as a visible escape:
// C0 and DEL as \xNN, C1 (U+0080 to U+009F) as \u00NN. Everything else is kept as it is.
ShownText for_terminal(std::string_view text);

}  // namespace hushlet::open
