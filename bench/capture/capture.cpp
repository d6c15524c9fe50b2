// Time from the hotkey's release to "hotkey-capture" leaving the core, with the real grab, XTest
// keystroke and GTK clipboard against a GTK entry that copies at once. The floor beside it is what
// no capture can beat: the synthesiser's settle pause plus one clipboard read from the other
// application and one write of our own, measured in the same session.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "desktop.h"
#include "timing.h"

using namespace std::chrono_literals;
using hushlet::bench::median;
using hushlet::bench::ms;
using hushlet::testing::Clock;

int main(int argc, char** argv) {
  const int rounds = hushlet::bench::rounds(argc, argv);
  hushlet::testing::Desktop desktop;
  auto& services = desktop.app.services;
  if (!services.hotkeys->register_hotkey({hushlet::shell::kControl | hushlet::shell::kAlt, "KeyK"})) {
    std::fprintf(stderr, "Control+Alt+K could not be grabbed\n");
    return 1;
  }
  hushlet::testing::SelectionApp app("the selected secret");

  std::vector<double> latency;
  for (int round = 0; round < rounds; ++round) {
    hushlet::testing::offer_clipboard("previous text");
    std::this_thread::sleep_for(150ms);
    desktop.clear();
    size_t before = desktop.events.events().size();
    hushlet::testing::sh("xdotool keydown ctrl+alt+k sleep 0.08 keyup ctrl+alt+k");
    if (!desktop.events.wait_for(before + 1, 3s)) {
      std::fprintf(stderr, "round %d: no capture\n", round);
      return 1;
    }
    Clock::time_point released{};
    for (const auto& key : desktop.key_events())
      if (key.state == hushlet::shell::KeyState::Up) released = key.at;
    latency.push_back(ms(desktop.events.events()[before].at - released));
    std::this_thread::sleep_for(100ms);  // the capture thread ends after its emit
  }

  // The floor's clipboard part: read the text another client offers, then take the clipboard back.
  std::vector<double> round_trip;
  for (int round = 0; round < rounds; ++round) {
    hushlet::testing::offer_clipboard("previous text");
    std::this_thread::sleep_for(50ms);
    auto snapshot = services.clipboard->save();
    auto start = Clock::now();
    (void)services.clipboard->read_text();
    (void)services.clipboard->restore(snapshot);
    round_trip.push_back(ms(Clock::now() - start));
  }
  const double settle = 60;
  double floor = settle + median(round_trip);
  double med = median(latency);
  auto [lo, hi] = std::minmax_element(latency.begin(), latency.end());

  std::printf("capture latency over %d rounds: min %.1f ms, median %.1f ms, max %.1f ms\n", rounds, *lo, med, *hi);
  std::printf("floor: %.0f ms settle + %.1f ms clipboard read and write-back (median)\n", settle, median(round_trip));
  std::printf("ROW|capture: hotkey release to \"hotkey-capture\" (median of %d; min %.0f, max %.0f)|%.1f ms|%.1f ms floor"
              " (settle + clipboard round trip)||\n",
              rounds, *lo, *hi, med, floor);
  std::printf("ROW|capture median against its target|%.1f ms|120 ms||< 1\n", med);
  return 0;
}
