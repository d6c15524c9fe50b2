#pragma once
// Base64url without padding (RFC 4648 section 5): the text form of note ids, keys and envelope bytes.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hushlet::tools {

std::string base64url_encode(std::span<const unsigned char> bytes);

// nullopt for any character outside the alphabet, "=" padding, an impossible length, or stray bits
// in the last character: every text has exactly one accepted form.
std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);

}  // namespace hushlet::tools
