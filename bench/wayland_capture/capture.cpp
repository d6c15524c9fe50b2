// Time from the hotkey's release to "hotkey-capture" leaving the core on a wlroots desktop: the
// virtual keyboard's Control+C into a native Wayland GTK entry and the data-control clipboard.
// The press reaches on_hotkey as the desktop shortcut's `--capture` delivers it (key down, then up).
// Prints "median_ms=<figure>" and the spread; bench/wayland_capture/run sets it beside X11.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/capture.h"
#include "timing.h"
#include "wayland_desktop.h"

using namespace std::chrono_literals;
using hushlet::bench::median;
using hushlet::bench::ms;
using hushlet::testing::Clock;

int main(int argc, char** argv) {
  const int rounds = hushlet::bench::rounds(argc, argv);
  hushlet::testing::WaylandDesktop desktop;
  hushlet::testing::WaylandSelectionApp app("the selected secret");

  std::vector<double> latency;
  for (int round = 0; round < rounds; ++round) {
    const auto count = desktop.clipboard().change_count();
    hushlet::testing::wl_copy("previous text");
    desktop.wait_for_change(count);
    std::this_thread::sleep_for(150ms);
    const size_t before = desktop.events.events().size();
    const auto released = Clock::now();
    hushlet::on_hotkey(desktop.app, {}, hushlet::shell::KeyState::Down);
    hushlet::on_hotkey(desktop.app, {}, hushlet::shell::KeyState::Up);
    if (!desktop.events.wait_for(before + 1, 3s)) {
      std::fprintf(stderr, "round %d: no capture\n", round);
      return 1;
    }
    latency.push_back(ms(desktop.events.events()[before].at - released));
    std::this_thread::sleep_for(100ms);  // the capture thread ends after its emit
  }
  auto [lo, hi] = std::minmax_element(latency.begin(), latency.end());
  std::printf("wayland capture latency over %d rounds: min %.1f ms, median %.1f ms, max %.1f ms\n", rounds, *lo,
              median(latency), *hi);
  std::printf("median_ms=%.1f\n", median(latency));
  return 0;
}
