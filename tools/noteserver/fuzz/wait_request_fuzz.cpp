// The receipt wait's body as anyone may send it: refused with a sentence, or read into at most 50
// notes whose ids and tokens are strings that came in the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wait_request.h"

using namespace hushlet::noteserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto notes = parse_wait_request(body);
  if (!notes) {
    if (notes.error().empty()) std::abort();
    return 0;
  }
  if (notes->empty() || notes->size() > kMaxWaitedNotes || size > kMaxWaitBodyBytes) std::abort();
  for (const auto& note : *notes)
    if (note.id.size() + note.receipt.size() > size) std::abort();
  return 0;
}
