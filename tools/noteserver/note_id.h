#pragma once
// Note ids: 128 random bits in base64url, so ids can be neither guessed nor enumerated.
#include <string>
#include <string_view>

#include "shell/result.h"

namespace hushlet::noteserver {

Result<std::string> new_note_id();

// Whether `text` has the form of an id this server hands out (22 base64url characters).
bool is_note_id(std::string_view text);

}  // namespace hushlet::noteserver
