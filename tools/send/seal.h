#pragma once
// Seals a note's text into the envelope every Hushlet reader opens, with OpenSSL: the same members,
// in the same order, with the same encodings as the app's page.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hushlet::send {

struct Sealed {
  nlohmann::ordered_json blob;
  std::optional<std::string> key;  // the link's key text; none for a password note
};

// `password` empty or absent: a note opened by the link's key alone. nullopt only if OpenSSL fails.
// No key material outlives the call but the key text it returns.
std::optional<Sealed> seal_note(std::string_view text, std::optional<std::string_view> password);

}  // namespace hushlet::send
