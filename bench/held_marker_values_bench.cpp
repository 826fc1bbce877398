// The search for held values made of short parts between markers, against a megabyte of short lines
// of those parts under a four-word prefix (each line's end cuts a marker or a part, so the search
// across lines' joints meets a marker at nearly every joint), beside the same values and lines with
// a text of the marker's length that is no marker in the marker's place. Range 0: with markers;
// 1: without. Each is shown against a megabyte of ordinary lines redacted with the same values in
// the same run. With markers the search costs about as much a round as without, but the markers it
// writes change what the lines around read as (a line ending in a bare marker, words repeated in
// their column), so it finds a few more places in a second round and needs a third to settle:
// about 2-2.5 times the time without, where it was 5-8 times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/held_secrets_marker_values_for_tests.hpp"

namespace {

using namespace quelby::diagnostics;

double seconds_of(std::string text, const std::vector<std::string>& texts) {
  const auto began = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(redact_held_secret_texts(text, texts));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void BM_ShortLinesOfMarkerValueParts(benchmark::State& state) {
  test_support::MarkerValueLines made = test_support::marker_value_lines(static_cast<std::size_t>(state.range(1)));
  if (state.range(0) == 1) {
    for (std::string& value : made.values) value = test_support::unmarked(value);
    made.lines = test_support::unmarked(made.lines);
  }
  const std::vector<std::string> texts = held_secret_texts(made.values);
  std::string ordinary;
  for (int i = 0; ordinary.size() < (1u << 20); ++i)
    ordinary += "2026-12-31 07:39:" + std::to_string(i % 60) + " host quelby: step " + std::to_string(i) + " done\n";
  // The index of the held texts is built by the first search and kept: not part of either time.
  seconds_of("x", texts);
  double searched = 0, plain = 0;
  for (auto _ : state) {
    const double took = seconds_of(made.lines, texts);
    state.SetIterationTime(took);
    searched += took;
    plain += seconds_of(ordinary, texts);
  }
  state.counters["times_ordinary"] = plain > 0 ? searched / plain : 0;
}
BENCHMARK(BM_ShortLinesOfMarkerValueParts)
    ->ArgsProduct({{0, 1}, {10, 200}})
    ->ArgNames({"unmarked", "values"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
