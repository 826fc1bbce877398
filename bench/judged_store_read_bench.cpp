// A judged read of a small store in a folder of 10, 1,000, 10,000 and 20,000 other files: the read
// looks for what set-asides and replaces left beside the store. Without a copy of the store kept
// (the store as it nearly always is) and with one (where leftovers may be, and the folder is walked
// once it changed). The other names are unrelated files, or this account's files named as the hidden
// names of the store's set-asides whose writer runs (its parent process), which stay.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/scratch_folder.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) std::abort();
}

// The reads measured are those of a folder that stays as it is (the store read again and again):
// a read walks a folder changed within the last second (its times are of a coarse clock), so the
// folder is left to settle first.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// The store read judged once an iteration, then its folder removed.
void read_again_and_again(benchmark::State& state, const fs::path& folder, const fs::path& store) {
  settle();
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

void BM_JudgedStoreRead(benchmark::State& state) {
  const auto others = static_cast<int>(state.range(0));
  const bool copy_kept = state.range(1) != 0;
  const fs::path folder = quelby::bench::scratch_folder("judged-store-read");
  for (int i = 0; i < others; ++i) put(folder / ("other-" + std::to_string(i) + ".json"), "{}");
  const fs::path store = folder / "store.json";
  put(store, "{\"automatic\": false}");
  if (copy_kept) put(quelby::platform::torn_file_copy_path(store), "{\"autom");
  read_again_and_again(state, folder, store);
}

void BM_JudgedStoreReadBesideALiveWritersNames(benchmark::State& state) {
  const auto others = static_cast<int>(state.range(0));
  const fs::path folder = quelby::bench::scratch_folder("judged-store-read-live-writer");
  const fs::path store = folder / "store.json";
  // A writer's bare id, as an earlier version named its own: kept while any process holds the id.
  const std::string writer = std::to_string(::getppid());
  for (int i = 0; i < others; ++i) put(folder / (".store.json.torn-copy-" + writer + "-" + std::to_string(i) + ".tmp"), "{}");
  put(store, "{\"automatic\": false}");
  put(quelby::platform::torn_file_copy_path(store), "{\"autom");
  read_again_and_again(state, folder, store);
}

BENCHMARK(BM_JudgedStoreRead)
    ->ArgNames({"others", "copy_kept"})
    ->ArgsProduct({{10, 1000, 10000, 20000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_JudgedStoreReadBesideALiveWritersNames)
    ->ArgNames({"others"})
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
