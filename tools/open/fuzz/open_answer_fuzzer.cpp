// Any bytes as the server's answers: the metadata answer, and the open answer down to the parsed
// envelope. Each is read or refused with one of the tool's own failures, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "envelope.h"
#include "note_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushlet::open;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto has_password = has_password_answer(200, body);
  if (!has_password && has_password.error().exit != Exit::network && has_password.error().exit != Exit::malformed)
    std::abort();
  auto blob = envelope_answer(200, body);
  if (!blob) return 0;
  auto envelope = parse_envelope(*blob);
  if (!envelope && envelope.error().exit != Exit::malformed) std::abort();
  return 0;
}
