// How fast the update runner hashes an installer of the largest size it accepts (1 GiB), through
// the same descriptor reads check_installer uses, measured against sha256sum on the same file in
// the same run (the counter "ratio_to_sha256sum": our time over the tool's).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/scratch_folder.hpp"
#include "host/update/installer_check.hpp"
#include "platform/files.hpp"

namespace {
namespace fs = std::filesystem;

fs::path make_installer() {
  fs::path path = quelby::bench::scratch_folder("quelby-installer-bench") / "installer.exe";
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  for (int i = 0; i < 1024; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  return path;
}

void BM_InstallerHash1GiB(benchmark::State& state) {
  const fs::path path = make_installer();
  double ours = 0, tool = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto file = quelby::platform::open_no_follow(path, quelby::platform::FileAccess::read);
    auto digest = quelby::update::sha256_of_descriptor(*file);
    benchmark::DoNotOptimize(digest);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    const std::string command = "sha256sum " + quelby::bench::shell_quoted(path.string()) + " > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    tool += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ratio_to_sha256sum"] = tool > 0 ? ours / tool : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1ll << 30));
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_InstallerHash1GiB)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
