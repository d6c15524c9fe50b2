#pragma once
// X server times are 32-bit milliseconds that wrap every 49 days.
#include <chrono>
#include <cstdint>

namespace hushlet::shell::gtk {

// Whether `stamp` lies at most `within` before `now`, across the wrap. A stamp of 0 (CurrentTime)
// dates nothing, and one after `now` is not believed.
bool x11_stamp_within(uint32_t now, uint32_t stamp, std::chrono::milliseconds within);

}  // namespace hushlet::shell::gtk
