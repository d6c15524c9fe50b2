/*
 * Derives AES-256 keys and seals or opens data with AES-GCM, all through OpenSSL. A key comes
 * either from a content key by HKDF or from a password by PBKDF2, and either kind fits
 * aes_gcm_seal and aes_gcm_open. Sealed data is the ciphertext followed by its tag. Failures come
 * back as nullopt, or as false from random_bytes, without the reason.
 */
#include "note_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace hushlet::tools {
namespace {

// Part of the derivation: changing a single character gives different keys, and data sealed under
// the old ones no longer opens.
constexpr std::string_view kHkdfInfo = "hushlet/v1 aes-gcm content key";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Initialises in two steps, because the IV length has to be set after the cipher is chosen and
// before the IV is read. The null cipher in the second call keeps the first choice.
bool start_gcm(EVP_CIPHER_CTX* ctx, bool encrypt, const AesKey& key, std::span<const unsigned char> iv) {
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  return init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
         init(ctx, nullptr, nullptr, key.data(), iv.data()) == 1;
}

}  // namespace

std::optional<AesKey> content_encryption_key(const ContentKey& content_key) {
  AesKey cek{};
  // Goes in as the room available and comes back as the bytes written; a key of another length is
  // refused.
  std::size_t cek_len = cek.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  // No salt is the same as an empty one for HKDF.
  bool derived = kdf && EVP_PKEY_derive_init(kdf.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) == 1 &&
                 EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), content_key.data(), content_key.size()) == 1 &&
                 EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), reinterpret_cast<const unsigned char*>(kHkdfInfo.data()),
                                             static_cast<int>(kHkdfInfo.size())) == 1 &&
                 EVP_PKEY_derive(kdf.get(), cek.data(), &cek_len) == 1 && cek_len == cek.size();
  if (!derived) {
    // OPENSSL_cleanse is used because the compiler may drop an ordinary memset on a buffer about
    // to go out of scope.
    OPENSSL_cleanse(cek.data(), cek.size());
    return std::nullopt;
  }
  return cek;
}

std::optional<AesKey> password_key(std::string_view password, std::string_view hash,
                                   std::span<const unsigned char> salt, int iterations) {
  // Names must match exactly; "sha-256" gives a null md, and the function returns nullopt without
  // running PBKDF2.
  const EVP_MD* md = hash == "SHA-256"   ? EVP_sha256()
                     : hash == "SHA-384" ? EVP_sha384()
                     : hash == "SHA-512" ? EVP_sha512()
                                         : nullptr;
  AesKey key{};
  if (!md || PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                               static_cast<int>(salt.size()), iterations, md, key.size(), key.data()) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

// The caller must use a fresh iv for each message under the same key, since repeating one breaks
// GCM's secrecy and its protection against forgery.
std::optional<std::vector<unsigned char>> aes_gcm_seal(const AesKey& key, std::span<const unsigned char> iv,
                                                       std::span<const unsigned char> plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as its plaintext, so for 5 bytes of plaintext the tag starts at
  // offset 5.
  std::vector<unsigned char> out(plain.size() + kTagBytes);
  int len = 0, tail = 0;
  bool ok = ctx && start_gcm(ctx.get(), true, key, iv) &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 && len + tail == static_cast<int>(plain.size()) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + plain.size()) == 1;
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<unsigned char>> aes_gcm_open(const AesKey& key, std::span<const unsigned char> iv,
                                                       std::span<const unsigned char> sealed) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || sealed.size() < kTagBytes) return std::nullopt;
  // Cannot wrap below zero, as input shorter than a tag was turned away above. Input of just a tag
  // gives an empty body.
  std::size_t body = sealed.size() - kTagBytes;
  // The extra room keeps the pointer non-null for an empty body; OpenSSL takes a null output
  // pointer to mean additional authenticated data.
  std::vector<unsigned char> plain(body + kTagBytes);
  int len = 0, tail = 0;
  // The tag is set before the final call, which is where it is compared. Until that succeeds the
  // decrypted bytes are unverified, so a failure wipes them and returns nothing.
  bool ok = start_gcm(ctx.get(), false, key, iv) &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                const_cast<unsigned char*>(sealed.data() + body)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(len + tail));
  return plain;
}

// When this returns false, the contents of out must not be used as random data.
bool random_bytes(std::span<unsigned char> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

}  // namespace hushlet::tools
