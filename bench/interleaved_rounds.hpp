// Interleaved rounds of a benchmark and its reference: on a busy machine the medians of many
// rounds, each side going first in every other round, compare the two alike.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace quelby::bench {

// Rounds from QUELBY_BENCH_ROUNDS, else `fallback`.
inline int rounds(int fallback) {
  const char* text = std::getenv("QUELBY_BENCH_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : fallback;
  return std::clamp(n, 1, 101);
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace quelby::bench
