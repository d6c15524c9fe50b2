// Accelerator text as the page or a hand-edited settings file may give it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hotkey = hushlet::parse_accelerator(text);
  // Either a key with a name, or a reason.
  if (hotkey ? hotkey->code.empty() : hotkey.error().empty()) __builtin_trap();
  // The decoder always moves on, whatever the bytes.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t before = pos;
    hushlet::is_unicode_white_space(hushlet::next_code_point(text, pos));
    if (pos <= before || pos > text.size()) __builtin_trap();
  }
  return 0;
}
