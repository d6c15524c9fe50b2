/*
 * Checks whether an X11 timestamp is at most 30 s old, on a 32-bit millisecond clock that wraps to
 * zero.
 */
#include "shell/gtk/x11/selection_stamp.h"

#include <gtest/gtest.h>

namespace hushlet::shell::gtk {
namespace {

using namespace std::chrono_literals;

TEST(SelectionStamp, AgeIsTakenOnTheServersWrappingClock) {
  struct Case {
    const char* name;
    uint32_t now, stamp;
    bool within;
  };
  // Unsigned subtraction carries ages across the wrap: 10,000 minus (UINT32_MAX - 9,999) is 20,000
  // ms, within 30 s, while the next row gives 50,001.
  const Case cases[] = {
      {"just now", 5'000'000, 4'999'800, true},
      {"exactly 30 s", 5'000'000, 4'970'000, true},
      {"30 s and 1 ms", 5'000'000, 4'969'999, false},
      {"across the wrap", 10'000, UINT32_MAX - 9'999, true},
      {"old, across the wrap", 10'000, UINT32_MAX - 40'000, false},
      {"CurrentTime dates nothing", 5'000'000, 0, false},
      {"from the future", 5'000'000, 5'000'500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x11_stamp_within(c.now, c.stamp, 30s), c.within);
  }
}

}  // namespace
}  // namespace hushlet::shell::gtk
