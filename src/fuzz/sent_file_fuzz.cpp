// sent.json as found on disk: another program, a broken disk or an attacker with the user's files
// may have written it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sent_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = hushlet::sent_file_from_text(text);
  // What was read is written back as a file that reads the same.
  if (hushlet::sent_file_from_text(hushlet::sent_file_text(file)) != file) __builtin_trap();
  hushlet::ServerTags tags;
  (void)hushlet::page_list(file.notes, tags);
  return 0;
}
