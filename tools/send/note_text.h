#pragma once
// What hushlet-send accepts as a note's text: what the app's page would accept from its text field.
#include <cstddef>
#include <string>

#include "failure.h"

namespace hushlet::send {

// The page's limit, in its own unit: a JavaScript string's length (UTF-16 code units).
inline constexpr std::size_t kMaxTextUnits = 100000;
// No text within the limit takes more bytes than this (3 per unit), plus a line ending to drop.
inline constexpr std::size_t kMaxInputBytes = 3 * kMaxTextUnits + 2;

// The note's text from the bytes read; from standard input one final line ending ("\n" or "\r\n")
// is dropped unless `keep_line_ending`. `over_limit`: the input went on past kMaxInputBytes.
Outcome<std::string> note_text(std::string bytes, bool from_stdin, bool keep_line_ending, bool over_limit);

}  // namespace hushlet::send
