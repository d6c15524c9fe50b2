#pragma once
// The settling pause of a keyboard input synthesiser: each posted event needs about 20 ms to reach
// its target before the next step may rely on it. The budget runs down in real time; releasing
// waits for what is left of it, less one event's share. Not locked: the synthesiser's lock covers it.
#include <algorithm>
#include <chrono>

namespace hushlet::shell::gtk {

class SettleBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPerEvent = std::chrono::milliseconds(20);

  void add() { until_ = std::max(until_, Clock::now()) + kPerEvent; }

  // The pause owed now; the budget starts again from nothing.
  Clock::duration take() {
    auto left = until_ - Clock::now();
    until_ = {};
    return left > kPerEvent ? left - kPerEvent : Clock::duration::zero();
  }

 private:
  Clock::time_point until_{};
};

}  // namespace hushlet::shell::gtk
