// The settings file's text, whatever a user, another program or a broken disk left there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = hushlet::settings_from_text(text);
  // What was read is written back as a record that reads the same.
  if (hushlet::settings_from_text(hushlet::settings_text(settings.enabled, settings.hotkey)) != settings)
    __builtin_trap();
  return 0;
}
