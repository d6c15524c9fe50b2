#pragma once
// Accelerator text ("Control+Alt+K") to a hotkey: modifier names, then one key name, joined by "+".
#include <string>
#include <string_view>

#include "shell/services.h"

namespace hushlet {

// Names match on their full Unicode upper-case form; with two or more parts each part is trimmed of
// Unicode white space, a single part is taken as it is. Fails with "unsupported key …",
// "empty part …" or "invalid format …".
Result<shell::Hotkey> parse_accelerator(std::string_view text);

// One code point from UTF-8 at `pos`, advancing it; U+FFFD for a malformed byte (one byte consumed).
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace hushlet
