// The sweep of earlier exo runtime releases at 100, 1,000 and 10,000 of them (what years of updates
// that never removed one would leave), against `rm -rf` of the same folders in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/scratch_folder.hpp"
#include "bench/size_counters.hpp"
#include "host/packs/exo_runtime.hpp"

namespace {

namespace fs = std::filesystem;

// `count` earlier releases, each a folder with its runtime manifest and one more file.
void make_releases(const fs::path& folder, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path release = folder / ("v0." + std::to_string(i));
    fs::create_directories(release);
    std::ofstream(release / std::string(quelby::packs::exo_manifest_name)) << "{}";
    std::ofstream(release / "exo") << "x";
  }
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EarlierExoReleaseSweep(benchmark::State& state) {
  const fs::path scratch = quelby::bench::scratch_folder("exo-sweep");
  const fs::path folder = scratch / "exo";
  double costs[3] = {0, 0, 0};
  double reference = 0;
  for (auto _ : state) {
    const int counts[3] = {100, 1000, 10000};
    for (int s = 0; s < 3; ++s) {
      make_releases(folder, counts[s]);
      costs[s] = seconds_of([&] {
        if (quelby::packs::remove_earlier_exo_releases(folder).size() != static_cast<std::size_t>(counts[s])) std::abort();
      });
    }
    make_releases(folder, counts[2]);
    reference = seconds_of([&] {
      const std::string command = "rm -rf " + quelby::bench::shell_quoted(folder.string()) + "/v0.*";
      if (std::system(command.c_str()) != 0) std::abort();
    });
  }
  fs::remove_all(scratch);
  quelby::bench::size_counters(state, "seconds", costs[0], costs[1], costs[2]);
  state.counters["ratio_to_rm_rf_100x"] = costs[2] / reference;
}
BENCHMARK(BM_EarlierExoReleaseSweep)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
