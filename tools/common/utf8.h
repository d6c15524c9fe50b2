#pragma once
// What a note's text must be: UTF-8, as every reader decodes it, and measured as the page measures
// it (a JavaScript string's length, in UTF-16 code units).
#include <cstddef>
#include <string_view>

namespace hushlet::tools {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text);

// The text's length in UTF-16 code units: two for each character past U+FFFF. `text` must be UTF-8.
std::size_t utf16_length(std::string_view text);

// Nothing but white space as JavaScript's trim() removes it. `text` must be UTF-8.
bool is_blank(std::string_view text);

}  // namespace hushlet::tools
