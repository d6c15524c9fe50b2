#include "note_id.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "base64url.h"

namespace hushlet::noteserver {
namespace {

constexpr std::size_t kIdBytes = 16;

// Random bytes drawn 64 ids at a time: each RAND_bytes call costs far more than its bytes (a
// lookup of the generator, a fork check). Per thread, so no lock; a byte is wiped once handed out.
// The server never forks, so no two processes hand out the same bytes.
struct RandomPool {
  std::array<unsigned char, 64 * kIdBytes> bytes{};
  std::size_t used = sizeof bytes;

  bool take(unsigned char* out) {
    if (used == bytes.size()) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
      used = 0;
    }
    std::memcpy(out, bytes.data() + used, kIdBytes);
    OPENSSL_cleanse(bytes.data() + used, kIdBytes);
    used += kIdBytes;
    return true;
  }
  ~RandomPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Result<std::string> new_note_id() {
  thread_local RandomPool pool;
  std::array<unsigned char, kIdBytes> bytes{};
  if (!pool.take(bytes.data())) return fail("No secure random source");
  auto id = tools::base64url_encode(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return id;
}

bool is_note_id(std::string_view text) {
  if (text.size() != 22) return false;
  auto bytes = tools::base64url_decode(text);
  return bytes && bytes->size() == kIdBytes;
}

}  // namespace hushlet::noteserver
