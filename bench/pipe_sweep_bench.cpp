// What the sweep at a job's end costs in an account's pipe folder holding 100,000 names left before
// the job (by programs no job swept), when the job's programs bound nothing: the note at its start
// and the sweep at its end. A folder nothing was made in since the note is not read, so this stays
// near an empty folder's cost whatever the folder holds.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/machine_root.hpp"
#include "platform/pipe.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = quelby::platform;

constexpr int names_left_before = 100'000;

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/quelby-pipe-sweep-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv(platform::machine_root_env, root_.c_str(), 1);
    platform::seed_machine_root(root_);
    auto folder = platform::account_pipe_folder(::geteuid(), /*create=*/true);
    if (!folder || !*folder) return;
    for (int i = 0; i < names_left_before; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (**folder / ("left-" + std::to_string(i))).string();
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
    ready_ = true;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ready() const { return ready_; }

 private:
  fs::path root_;
  bool ready_ = false;
};

void BM_NoteAndSweepOfAFolderOfOldNames(benchmark::State& state) {
  static Folder folder;
  if (!folder.ready()) {
    state.SkipWithError("no pipe folder could be made");
    return;
  }
  for (auto _ : state) {
    const auto note = platform::note_pipe_folder(::geteuid());
    benchmark::DoNotOptimize(
        platform::remove_unheld_pipes_new_since(note, std::chrono::steady_clock::now() + platform::pipe_sweep_limit));
  }
}
BENCHMARK(BM_NoteAndSweepOfAFolderOfOldNames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same folder where the job's program bound one name and left it: the folder's times moved, so
// the sweep reads every old name to find the one made since.
void BM_NoteAndSweepOfOneNameLeftBesideOldNames(benchmark::State& state) {
  static Folder folder;
  if (!folder.ready()) {
    state.SkipWithError("no pipe folder could be made");
    return;
  }
  auto pipes = platform::account_pipe_folder(::geteuid(), /*create=*/false);
  if (!pipes || !*pipes) {
    state.SkipWithError("no pipe folder");
    return;
  }
  const std::string path = (**pipes / "left-by-the-job").string();
  std::size_t removed = 0;
  for (auto _ : state) {
    const auto note = platform::note_pipe_folder(::geteuid());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
    removed += platform::remove_unheld_pipes_new_since(note, std::chrono::steady_clock::now() + platform::pipe_sweep_limit);
  }
  state.counters["removed_per_sweep"] = static_cast<double>(removed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NoteAndSweepOfOneNameLeftBesideOldNames)->Unit(benchmark::kMillisecond)->UseRealTime();

// A job whose programs left 100,000 names of their own: the sweep at its end takes what it can
// within its limit, the rest staying for the next listen of each name.
void BM_SweepOfAHundredThousandNamesTheJobLeft(benchmark::State& state) {
  static Folder folder;
  auto pipes = platform::account_pipe_folder(::geteuid(), /*create=*/false);
  if (!folder.ready() || !pipes || !*pipes) {
    state.SkipWithError("no pipe folder could be made");
    return;
  }
  std::size_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto note = platform::note_pipe_folder(::geteuid());
    for (int i = 0; i < names_left_before; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (**pipes / ("job-" + std::to_string(i))).string();
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
    state.ResumeTiming();
    removed += platform::remove_unheld_pipes_new_since(note, std::chrono::steady_clock::now() + platform::pipe_sweep_limit);
  }
  state.counters["removed_per_sweep"] = static_cast<double>(removed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SweepOfAHundredThousandNamesTheJobLeft)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
