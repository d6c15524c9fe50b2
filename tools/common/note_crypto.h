#pragma once
// The cryptography of a note envelope, with OpenSSL: one definition for the tool that seals notes
// and the one that opens them, so the two cannot drift apart. Callers wipe what they are handed
// back (OPENSSL_cleanse) once they are done with it.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hushlet::tools {

inline constexpr std::size_t kContentKeyBytes = 16;
inline constexpr std::size_t kIvBytes = 12;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr int kPasswordIterations = 310000;

using ContentKey = std::array<unsigned char, kContentKeyBytes>;
using AesKey = std::array<unsigned char, 32>;

// HKDF-SHA-256 of the content key, empty salt and the envelope's fixed info: the key of the text.
std::optional<AesKey> content_encryption_key(const ContentKey& content_key);

// PBKDF2-HMAC with `hash` ("SHA-256", "SHA-384" or "SHA-512") of the password's bytes as given.
std::optional<AesKey> password_key(std::string_view password, std::string_view hash,
                                   std::span<const unsigned char> salt, int iterations);

// AES-256-GCM without associated data; the 16-byte tag follows the encrypted bytes.
std::optional<std::vector<unsigned char>> aes_gcm_seal(const AesKey& key, std::span<const unsigned char> iv,
                                                       std::span<const unsigned char> plain);
// nullopt when the tag does not verify; nothing of the attempt is left in memory then.
std::optional<std::vector<unsigned char>> aes_gcm_open(const AesKey& key, std::span<const unsigned char> iv,
                                                       std::span<const unsigned char> sealed);

// Bytes from OpenSSL's generator; false if it could not give them.
bool random_bytes(std::span<unsigned char> out);

}  // namespace hushlet::tools
