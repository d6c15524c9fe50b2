#pragma once
// What the C++ benchmarks share: the rounds asked for, milliseconds, and the median of a run.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace hushlet::bench {

// The first argument, else `fallback`; at least one, so a median always has a figure.
inline int rounds(int argc, char** argv, int fallback = 20) {
  return std::max(1, argc > 1 ? std::atoi(argv[1]) : fallback);
}

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace hushlet::bench
