/*
 * Encrypts the text under an AES key derived from a fresh random content key, and builds the JSON
 * envelope around the result. Without a password, the content key itself becomes the link's key
 * text. With one, it is encrypted under a key stretched from the password and stored in the
 * envelope, and no key text is returned.
 */
#include "seal.h"

#include <openssl/crypto.h>

#include <array>

#include "base64url.h"
#include "note_crypto.h"

namespace hushlet::send {
namespace {

using nlohmann::ordered_json;
using namespace hushlet::tools;

// Clears its value on whichever path leaves the scope. T needs data() and size() over plain bytes.
template <class T>
struct Wiped {
  T value{};
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

std::string text_of(std::span<const unsigned char> bytes) { return base64url_encode(bytes); }

}  // namespace

std::optional<Sealed> seal_note(std::string_view text, std::optional<std::string_view> password) {
  Wiped<ContentKey> content_key;
  std::array<unsigned char, kIvBytes> iv{};
  if (!random_bytes(content_key.value) || !random_bytes(iv)) return std::nullopt;
  Wiped<AesKey> cek;
  auto derived = content_encryption_key(content_key.value);
  if (!derived) return std::nullopt;
  cek.value = *derived;
  // The optional does not wipe itself, so this copy is cleared by hand once cek holds the key.
  OPENSSL_cleanse(derived->data(), derived->size());
  auto ciphertext =
      aes_gcm_seal(cek.value, iv, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
  if (!ciphertext) return std::nullopt;

  Sealed sealed;
  sealed.blob = ordered_json{{"v", 1},           {"alg", "A256GCM"}, {"ciphertext", text_of(*ciphertext)},
                             {"iv", text_of(iv)}, {"hasPassword", false}, {"kdf", nullptr},
                             {"wrappedKey", nullptr}};
  // Only an empty password means none: a single space is a password.
  if (!password || password->empty()) {
    sealed.key = text_of(content_key.value);
    return sealed;
  }

  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kIvBytes> wrap_iv{};
  if (!random_bytes(salt) || !random_bytes(wrap_iv)) return std::nullopt;
  Wiped<AesKey> wrap_key;
  auto from_password = password_key(*password, "SHA-512", salt, kPasswordIterations);
  if (!from_password) return std::nullopt;
  wrap_key.value = *from_password;
  OPENSSL_cleanse(from_password->data(), from_password->size());
  // Wraps the content key, not the AES key derived from it, so the ciphertext made above serves
  // both kinds of note.
  auto wrapped = aes_gcm_seal(wrap_key.value, wrap_iv, content_key.value);
  if (!wrapped) return std::nullopt;
  sealed.blob["hasPassword"] = true;
  sealed.blob["kdf"] = ordered_json{
      {"type", "PBKDF2"}, {"hash", "SHA-512"}, {"iterations", kPasswordIterations}, {"salt", text_of(salt)}};
  sealed.blob["wrappedKey"] = ordered_json{{"ct", text_of(*wrapped)}, {"iv", text_of(wrap_iv)}};
  return sealed;
}

}  // namespace hushlet::send
