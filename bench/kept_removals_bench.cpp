// Removals of something kept at 1x, 10x and 100x of its size: a kept folder renamed aside and
// deleted (a Cell instance, a runtime), and the sweep of what removals cut short left in a folder
// (thousands of leftovers after a disk that refused them), each against `rm -rf` of the same tree
// in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "bench/scratch_folder.hpp"
#include "bench/size_counters.hpp"
#include "host/common/small_helpers.hpp"

namespace {

namespace fs = std::filesystem;

// A tree of `files` small files, 50 to a folder.
void make_tree(const fs::path& top, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = top / ("d" + std::to_string(i / 50));
    if (i % 50 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i))) << "x";
  }
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double rm_rf(const fs::path& path) {
  return seconds_of([&] {
    const std::string command = "rm -rf " + quelby::bench::shell_quoted(path.string());
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

// One kept folder of 1000, 10000 and 100000 files: remove_kept_path against rm -rf.
void BM_KeptFolderRemoval(benchmark::State& state) {
  const fs::path scratch = quelby::bench::scratch_folder("kept-removal");
  double costs[3] = {0, 0, 0};
  double reference = 0;
  for (auto _ : state) {
    const int sizes[3] = {1000, 10000, 100000};
    for (int s = 0; s < 3; ++s) {
      const fs::path kept = scratch / "instance";
      make_tree(kept, sizes[s]);
      costs[s] = seconds_of([&] {
        if (quelby::common::remove_kept_path(kept)) std::abort();
      });
      if (s == 2) {
        make_tree(kept, sizes[s]);
        reference = rm_rf(kept);
      }
    }
  }
  fs::remove_all(scratch);
  quelby::bench::size_counters(state, "seconds", costs[0], costs[1], costs[2]);
  state.counters["ratio_to_rm_rf_100x"] = costs[2] / reference;
}
BENCHMARK(BM_KeptFolderRemoval)->Iterations(1)->Unit(benchmark::kMillisecond);

// The sweep of 30, 300 and 3000 leftovers of 20 files each in one folder, beside the 3 entries that
// stay: finish_removals_in against rm -rf of the leftovers.
void BM_LeftoverSweep(benchmark::State& state) {
  const fs::path scratch = quelby::bench::scratch_folder("leftover-sweep");
  double costs[3] = {0, 0, 0};
  double reference = 0;
  for (auto _ : state) {
    const int counts[3] = {30, 300, 3000};
    for (int s = 0; s < 3; ++s) {
      const fs::path folder = scratch / "runtimes";
      for (int kept = 0; kept < 3; ++kept) make_tree(folder / ("release-" + std::to_string(kept)), 20);
      for (int i = 0; i < counts[s]; ++i) make_tree(folder / ("release-" + std::to_string(i) + ".removing"), 20);
      costs[s] = seconds_of([&] { quelby::common::finish_removals_in(folder); });
      if (std::distance(fs::directory_iterator(folder), fs::directory_iterator()) != 3) std::abort();
      if (s == 2) {
        const fs::path leftovers = scratch / "leftovers";
        for (int i = 0; i < counts[s]; ++i) make_tree(leftovers / ("release-" + std::to_string(i) + ".removing"), 20);
        reference = rm_rf(leftovers);
      }
      fs::remove_all(folder);
    }
  }
  fs::remove_all(scratch);
  quelby::bench::size_counters(state, "seconds", costs[0], costs[1], costs[2]);
  state.counters["ratio_to_rm_rf_100x"] = costs[2] / reference;
}
BENCHMARK(BM_LeftoverSweep)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
