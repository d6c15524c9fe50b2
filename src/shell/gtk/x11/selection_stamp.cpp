#include "shell/gtk/x11/selection_stamp.h"

namespace hushlet::shell::gtk {

bool x11_stamp_within(uint32_t now, uint32_t stamp, std::chrono::milliseconds within) {
  if (stamp == 0) return false;
  const uint32_t age = now - stamp;  // modulo 2^32: right across the wrap
  // More than half the range "ago" is a stamp from the future.
  if (age > UINT32_MAX / 2) return false;
  return std::chrono::milliseconds(age) <= within;
}

}  // namespace hushlet::shell::gtk
