/*
 * Checks a note's JSON envelope and decrypts it. parse_envelope() comes first and turns the JSON
 * into bytes of known sizes. For a password note, unwrap_content_key() then recovers the content
 * key from the password; otherwise the caller supplies that key. decrypt_note() derives the
 * encryption key from it and returns the text. Failures carry an exit code that separates a
 * damaged note from a wrong password or key.
 */
#include "envelope.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base64url.h"
#include "note_crypto.h"
#include "utf8.h"

namespace hushlet::open {
namespace {

using nlohmann::json;

using tools::kTagBytes;
// The iteration count comes from the server; past this the tool would just hang.
constexpr int kMaxIterations = 10'000'000;

std::unexpected<Failure> damaged(const std::string& why) { return failure(Exit::malformed, "the note is damaged: " + why); }

// A base64url member of `object`, optionally of an exact decoded size.
std::optional<std::vector<unsigned char>> bytes_member(const json& object, const char* name, std::size_t size = 0) {
  // A size of 0 accepts any length. Missing, not a string, not base64url and wrong length all give
  // the same empty result.
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto bytes = tools::base64url_decode(it->get_ref<const std::string&>());
  if (!bytes || (size != 0 && bytes->size() != size)) return std::nullopt;
  return bytes;
}

}  // namespace

Outcome<Envelope> parse_envelope(const json& blob) {
  if (!blob.is_object()) return damaged("it is not a JSON object");
  // An absent member reads as null, which equals neither expected value, so missing and wrong are
  // refused alike and without an exception.
  if (blob.value("v", json()) != json(1) || blob.value("alg", json()) != json("A256GCM"))
    return damaged("unknown envelope version or algorithm");
  Envelope env;
  auto ciphertext = bytes_member(blob, "ciphertext");
  // A ciphertext exactly as long as the tag is accepted: it stands for an empty text.
  if (!ciphertext || ciphertext->size() < kTagBytes) return damaged("bad \"ciphertext\"");
  env.ciphertext = std::move(*ciphertext);
  auto iv = bytes_member(blob, "iv", 12);
  if (!iv) return damaged("bad \"iv\"");
  env.iv = std::move(*iv);

  auto has_password = blob.value("hasPassword", json());
  if (has_password == json(false)) return env;
  // The flag must be a real boolean. Missing, null or "true" in quotes is refused rather than
  // taken as no password.
  if (has_password != json(true)) return damaged("bad \"hasPassword\"");
  auto kdf = blob.value("kdf", json());
  auto wrapped = blob.value("wrappedKey", json());
  // Must come before the reads below, because value() throws on anything but an object.
  if (!kdf.is_object() || !wrapped.is_object()) return damaged("a password note needs \"kdf\" and \"wrappedKey\"");
  PasswordWrap wrap;
  auto hash = kdf.value("hash", json());
  auto iterations = kdf.value("iterations", json());
  if (kdf.value("type", json()) != json("PBKDF2") || !hash.is_string() || !iterations.is_number_unsigned())
    return damaged("bad \"kdf\"");
  wrap.hash = hash.get<std::string>();
  if (wrap.hash != "SHA-256" && wrap.hash != "SHA-384" && wrap.hash != "SHA-512") return damaged("unknown \"kdf\" hash");
  // The range is checked in 64 bits, before the conversion to int. Converted first, 4294967297
  // could turn into 1 and pass.
  if (iterations.get<std::uint64_t>() < 1 || iterations.get<std::uint64_t>() > kMaxIterations)
    return damaged("bad \"kdf\" iterations");
  wrap.iterations = iterations.get<int>();
  auto salt = bytes_member(kdf, "salt");
  // The wrapped key is 16 bytes, followed by its tag.
  auto ct = bytes_member(wrapped, "ct", 16 + kTagBytes);
  auto wrap_iv = bytes_member(wrapped, "iv", 12);
  if (!salt || !ct || !wrap_iv) return damaged("bad \"kdf\" salt or \"wrappedKey\"");
  wrap.salt = std::move(*salt);
  wrap.ct = std::move(*ct);
  wrap.iv = std::move(*wrap_iv);
  env.wrap = std::move(wrap);
  return env;
}

Outcome<std::array<unsigned char, 16>> unwrap_content_key(const PasswordWrap& wrap, const std::string& password) {
  auto password_key = tools::password_key(password, wrap.hash, wrap.salt, wrap.iterations);
  if (!password_key) return failure(Exit::wrong_password, "cannot derive a key from the password");
  auto plain = tools::aes_gcm_open(*password_key, wrap.iv, wrap.ct);
  // Wiped before the result is looked at, so the derived key is cleared on success and failure
  // alike.
  OPENSSL_cleanse(password_key->data(), password_key->size());
  // The tag check is what detects a wrong password. The length check keeps the copy below within
  // the 16-byte array.
  if (!plain || plain->size() != 16) return failure(Exit::wrong_password, "wrong password");
  std::array<unsigned char, 16> key{};
  std::copy(plain->begin(), plain->end(), key.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  return key;
}

Outcome<std::string> decrypt_note(const Envelope& envelope, const std::array<unsigned char, 16>& content_key) {
  // The content key does not decrypt the note itself; a separate key is derived from it.
  auto cek = tools::content_encryption_key(content_key);
  if (!cek) return failure(Exit::malformed, "cannot derive the content key");
  auto plain = tools::aes_gcm_open(*cek, envelope.iv, envelope.ciphertext);
  OPENSSL_cleanse(cek->data(), cek->size());
  if (!plain) {
    // A password note's content key was already authenticated by the unwrap: only the note can be at fault.
    if (envelope.wrap) return damaged("the text does not decrypt");
    return failure(Exit::wrong_key, "the key in this link does not open the note (the link is damaged or incomplete)");
  }
  std::string text(plain->begin(), plain->end());
  // The text now exists twice, so the decrypted buffer is wiped here. The string is wiped too if
  // it is refused; otherwise it passes to the caller.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!tools::is_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return damaged("the text is not UTF-8");
  }
  return text;
}

}  // namespace hushlet::open
