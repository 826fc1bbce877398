// The start-up sweep of temporaries over a folder of 100,000 names: all of writers that are gone
// (each goes), all of a writer that runs (each stays), and all of another account (each stays, not
// judged). The names are made again before every round; only the sweep is timed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/scratch_folder.hpp"
#include "host/service/temp_cleanup.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int names = 100000;

enum class Writers { gone, live, other_account };

std::uint32_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

void make_names(const fs::path& downloads, std::uint32_t pid, bool foreign) {
  const std::string lead = ".k2k-host-runtime-exo-download-" + std::to_string(pid) + "-";
  for (int i = 0; i < names; ++i) {
    const fs::path path = downloads / (lead + std::to_string(i) + ".tar.gz");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (foreign && ::fchown(fd, 4321, 4321) != 0) std::abort();
    ::close(fd);
  }
}

void BM_StartUpSweep(benchmark::State& state) {
  const auto writers = static_cast<Writers>(state.range(0));
  if (writers == Writers::other_account && ::geteuid() != 0) {
    state.SkipWithError("another account's names need root to be made");
    return;
  }
  const fs::path home = quelby::bench::scratch_folder("temp-cleanup");
  const fs::path downloads = home / ".k2k/downloads";
  fs::create_directories(downloads);
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads)) fs::remove(entry.path(), ec);
    const auto pid = writers == Writers::live ? static_cast<std::uint32_t>(::getpid()) : gone_pid();
    make_names(downloads, pid, writers == Writers::other_account);
    state.ResumeTiming();
    quelby::service::clean_temporary_files_under(home);
  }
  state.counters["names"] = names;
  fs::remove_all(home);
}

BENCHMARK(BM_StartUpSweep)
    ->ArgName("writers")
    ->Arg(static_cast<int>(Writers::gone))
    ->Arg(static_cast<int>(Writers::live))
    ->Arg(static_cast<int>(Writers::other_account))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
