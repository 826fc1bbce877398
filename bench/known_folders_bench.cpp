#include <benchmark/benchmark.h>

#include "platform/known_folders.hpp"

static void BM_KnownFolderLocation(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelby::platform::known_folder_location(quelby::platform::KnownFolder::LocalAppData));
  }
}
BENCHMARK(BM_KnownFolderLocation);
