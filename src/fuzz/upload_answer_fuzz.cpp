// The body of a note server's 2xx answer: any server the upload reaches chooses it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto id = hushlet::created_note_from_answer(body);
  // A failure text stays short whatever the server sent.
  if (!id && id.error().size() > 200 + hushlet::kMaxDescriptionBytes) __builtin_trap();
  return 0;
}
