#include "note_id.h"

#include <openssl/rand.h>

#include <array>

#include "base64url.h"

namespace hushlet::noteserver {

Result<std::string> new_note_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("No secure random source");
  return tools::base64url_encode(bytes);
}

bool is_note_id(std::string_view text) {
  if (text.size() != 22) return false;
  auto bytes = tools::base64url_decode(text);
  return bytes && bytes->size() == 16;
}

}  // namespace hushlet::noteserver
