// A judged read of a small store in a folder of 10, 1,000 and 10,000 other files: the read looks
// for what set-asides and replaces left beside the store. Without a copy of the store kept (the
// store as it nearly always is) and with one (where leftovers may be, and the folder is listed).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/scratch_folder.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) std::abort();
}

void BM_JudgedStoreRead(benchmark::State& state) {
  const auto others = static_cast<int>(state.range(0));
  const bool copy_kept = state.range(1) != 0;
  const fs::path folder = quelby::bench::scratch_folder("judged-store-read");
  for (int i = 0; i < others; ++i) put(folder / ("other-" + std::to_string(i) + ".json"), "{}");
  const fs::path store = folder / "store.json";
  put(store, "{\"automatic\": false}");
  if (copy_kept) put(quelby::platform::torn_file_copy_path(store), "{\"autom");
  for (auto _ : state) {
    quelby::platform::JudgedFile judged;
    auto read = quelby::platform::read_file_capped(store, 1 << 20, quelby::platform::Links::refuse,
                                                   quelby::platform::Owners::anyone, judged);
    if (!read) std::abort();
    benchmark::DoNotOptimize(read);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

BENCHMARK(BM_JudgedStoreRead)
    ->ArgNames({"others", "copy_kept"})
    ->ArgsProduct({{10, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
