#pragma once
// Reads and opens a note envelope with OpenSSL, independently of the page that sealed it.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "failure.h"

namespace hushlet::open {

struct PasswordWrap {
  std::string hash;  // "SHA-256", "SHA-384" or "SHA-512"
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> ct;  // the wrapped content key and its tag
  std::vector<unsigned char> iv;
};

struct Envelope {
  std::vector<unsigned char> ciphertext;  // encrypted text followed by the tag
  std::vector<unsigned char> iv;
  std::optional<PasswordWrap> wrap;  // present exactly for password notes
};

// Fails with Exit::malformed when any member is missing, of the wrong type or of the wrong size.
Outcome<Envelope> parse_envelope(const nlohmann::json& blob);

// The content key of a password note; Exit::wrong_password when the password doesn't unwrap it.
Outcome<std::array<unsigned char, 16>> unwrap_content_key(const PasswordWrap& wrap, const std::string& password);

// The note's text. Exit::wrong_key when the tag fails to verify, Exit::malformed when the text isn't UTF-8.
Outcome<std::string> decrypt_note(const Envelope& envelope, const std::array<unsigned char, 16>& content_key);

}  // namespace hushlet::open
