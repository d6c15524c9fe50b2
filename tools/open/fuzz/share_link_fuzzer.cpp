// Any text as a share link: parsed or refused as malformed, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "share_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto link = hushlet::open::parse_share_link(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!link && link.error().exit != hushlet::open::Exit::malformed) std::abort();
  if (link && (link->id.empty() || link->base.empty())) std::abort();
  return 0;
}
