#include "envelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base64url.h"

namespace hushlet::open {
namespace {

using nlohmann::json;

constexpr std::string_view kHkdfInfo = "hushlet/v1 aes-gcm content key";
constexpr std::size_t kTagBytes = 16;
// The iteration count comes from the server; past this the tool would just hang.
constexpr int kMaxIterations = 10'000'000;

std::unexpected<Failure> damaged(const std::string& why) { return failure(Exit::malformed, "the note is damaged: " + why); }

// A base64url member of `object`, optionally of an exact decoded size.
std::optional<std::vector<unsigned char>> bytes_member(const json& object, const char* name, std::size_t size = 0) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto bytes = tools::base64url_decode(it->get_ref<const std::string&>());
  if (!bytes || (size != 0 && bytes->size() != size)) return std::nullopt;
  return bytes;
}

bool is_utf8(std::string_view s) {
  static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};  // shortest form for each length
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (n == 4 || s.size() - i <= n) return false;
    unsigned cp = n == 0 ? c : c & (0x3Fu >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-GCM with a 16-byte tag at the end of `sealed`; nullopt when the tag does not verify.
std::optional<std::vector<unsigned char>> aes_gcm_open(const unsigned char* key, const std::vector<unsigned char>& iv,
                                                       const std::vector<unsigned char>& sealed) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || sealed.size() < kTagBytes) return std::nullopt;
  std::size_t body = sealed.size() - kTagBytes;
  std::vector<unsigned char> plain(body + kTagBytes);
  int len = 0, tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv.data()) == 1 &&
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

}  // namespace

Outcome<Envelope> parse_envelope(const json& blob) {
  if (!blob.is_object()) return damaged("it is not a JSON object");
  if (blob.value("v", json()) != json(1) || blob.value("alg", json()) != json("A256GCM"))
    return damaged("unknown envelope version or algorithm");
  Envelope env;
  auto ciphertext = bytes_member(blob, "ciphertext");
  if (!ciphertext || ciphertext->size() < kTagBytes) return damaged("bad \"ciphertext\"");
  env.ciphertext = std::move(*ciphertext);
  auto iv = bytes_member(blob, "iv", 12);
  if (!iv) return damaged("bad \"iv\"");
  env.iv = std::move(*iv);

  auto has_password = blob.value("hasPassword", json());
  if (has_password == json(false)) return env;
  if (has_password != json(true)) return damaged("bad \"hasPassword\"");
  auto kdf = blob.value("kdf", json());
  auto wrapped = blob.value("wrappedKey", json());
  if (!kdf.is_object() || !wrapped.is_object()) return damaged("a password note needs \"kdf\" and \"wrappedKey\"");
  PasswordWrap wrap;
  auto hash = kdf.value("hash", json());
  auto iterations = kdf.value("iterations", json());
  if (kdf.value("type", json()) != json("PBKDF2") || !hash.is_string() || !iterations.is_number_unsigned())
    return damaged("bad \"kdf\"");
  wrap.hash = hash.get<std::string>();
  if (wrap.hash != "SHA-256" && wrap.hash != "SHA-384" && wrap.hash != "SHA-512") return damaged("unknown \"kdf\" hash");
  if (iterations.get<std::uint64_t>() < 1 || iterations.get<std::uint64_t>() > kMaxIterations)
    return damaged("bad \"kdf\" iterations");
  wrap.iterations = iterations.get<int>();
  auto salt = bytes_member(kdf, "salt");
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
  const EVP_MD* md = wrap.hash == "SHA-256" ? EVP_sha256() : wrap.hash == "SHA-384" ? EVP_sha384() : EVP_sha512();
  std::array<unsigned char, 32> password_key{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), wrap.salt.data(),
                        static_cast<int>(wrap.salt.size()), wrap.iterations, md, password_key.size(),
                        password_key.data()) != 1)
    return failure(Exit::wrong_password, "cannot derive a key from the password");
  auto plain = aes_gcm_open(password_key.data(), wrap.iv, wrap.ct);
  OPENSSL_cleanse(password_key.data(), password_key.size());
  if (!plain || plain->size() != 16) return failure(Exit::wrong_password, "wrong password");
  std::array<unsigned char, 16> key{};
  std::copy(plain->begin(), plain->end(), key.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  return key;
}

Outcome<std::string> decrypt_note(const Envelope& envelope, const std::array<unsigned char, 16>& content_key) {
  // HKDF-SHA-256 with no salt (the same as an empty one) and the fixed info.
  std::array<unsigned char, 32> cek{};
  std::size_t cek_len = cek.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  bool derived = kdf && EVP_PKEY_derive_init(kdf.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) == 1 &&
                 EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), content_key.data(), content_key.size()) == 1 &&
                 EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), reinterpret_cast<const unsigned char*>(kHkdfInfo.data()),
                                             static_cast<int>(kHkdfInfo.size())) == 1 &&
                 EVP_PKEY_derive(kdf.get(), cek.data(), &cek_len) == 1 && cek_len == cek.size();
  if (!derived) return failure(Exit::malformed, "cannot derive the content key");
  auto plain = aes_gcm_open(cek.data(), envelope.iv, envelope.ciphertext);
  OPENSSL_cleanse(cek.data(), cek.size());
  if (!plain) {
    // A password note's content key was already authenticated by the unwrap: only the note can be at fault.
    if (envelope.wrap) return damaged("the text does not decrypt");
    return failure(Exit::wrong_key, "the key in this link does not open the note (the link is damaged or incomplete)");
  }
  std::string text(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!is_utf8(text)) return damaged("the text is not UTF-8");
  return text;
}

}  // namespace hushlet::open
