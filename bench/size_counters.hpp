// A cost measured at 1x, 10x and 100x of a store's realistic size, reported as counters: the three
// costs and the ratio of the largest size's to the smallest's, the number to watch.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace quelby::bench {

inline void size_counters(benchmark::State& state, const std::string& name, double one, double ten, double hundred) {
  state.counters[name + "_1x"] = one;
  state.counters[name + "_10x"] = ten;
  state.counters[name + "_100x"] = hundred;
  state.counters[name + "_ratio_100x_to_1x"] = hundred / one;
}

}  // namespace quelby::bench
