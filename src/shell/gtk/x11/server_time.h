#pragma once
// X server time, for dating a selection by its owner's timestamps: 32-bit milliseconds that wrap
// every 49 days, on the server's own clock.
#include <gdk/gdk.h>

#include <cstdint>
#include <optional>

namespace hushlet::shell::gtk {

// Asks the server for its time with a round trip on a hidden window of ours. Create, use and
// destroy on the main thread (GDK's connection); without an X11 display it has no time to give.
class X11ServerClock {
 public:
  X11ServerClock();
  ~X11ServerClock();
  X11ServerClock(const X11ServerClock&) = delete;
  X11ServerClock& operator=(const X11ServerClock&) = delete;

  std::optional<uint32_t> now();

 private:
  GdkWindow* window_ = nullptr;
};

}  // namespace hushlet::shell::gtk
