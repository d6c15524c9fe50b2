/*
 * Hashes receipt tokens, compares the hashes and turns a receipt into the JSON the API sends.
 * receipt_json() names the state, then adds a time field only when the state calls for one and the
 * receipt holds the value.
 */
#include "receipt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

namespace hushlet::noteserver {

ReceiptHash receipt_hash(std::string_view token) {
  // Fetched once: SHA256() looks the algorithm up again at every call, which costs more than
  // hashing a token.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ReceiptHash hash(SHA256_DIGEST_LENGTH, '\0');
  // A failed fetch or digest falls back to SHA256(), which writes the same 32 bytes into the
  // buffer sized above.
  if (!sha256 || EVP_Digest(token.data(), token.size(), reinterpret_cast<unsigned char*>(hash.data()), nullptr, sha256,
                            nullptr) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), reinterpret_cast<unsigned char*>(hash.data()));
  return hash;
}

bool same_receipt(std::string_view stored, std::string_view given) {
  // The sizes are compared first because CRYPTO_memcmp() reads stored.size() bytes from both.
  return stored.size() == given.size() && CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

namespace {

std::string_view state_name(Receipt::State state) {
  switch (state) {
    case Receipt::State::waiting: return "waiting";
    case Receipt::State::opened: return "opened";
    case Receipt::State::expired: return "expired";
    case Receipt::State::burned: return "burned";
    case Receipt::State::answered: return "answered";
    case Receipt::State::fetched: return "fetched";
    case Receipt::State::cancelled: return "cancelled";
  }
  return "waiting";
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  // gmtime_r() fills a local tm, so threads formatting at once share no buffer.
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

nlohmann::json receipt_json(const Receipt& receipt) {
  nlohmann::json body{{"state", state_name(receipt.state)}};
  if (receipt.state == Receipt::State::waiting && receipt.expires_in)
    body["expiresIn"] = std::max<long long>(0, receipt.expires_in->count());
  if (receipt.state == Receipt::State::opened && receipt.opened_at) body["openedAt"] = utc_text(*receipt.opened_at);
  // opened_at also carries the time of an answer; the state decides which name it is sent under.
  if (receipt.state == Receipt::State::answered && receipt.opened_at) body["answeredAt"] = utc_text(*receipt.opened_at);
  return body;
}

}  // namespace hushlet::noteserver
