// What the sweep at a job's end costs in an account's pipe folder holding 100,000 names left before
// the job (by programs no job swept), when the job's programs bound nothing: the note at its start
// and the sweep at its end. A folder nothing was made in since the note is not read, so this stays
// near an empty folder's cost whatever the folder holds.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/interleaved_rounds.hpp"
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

// What a sweep costs a name it removes, against the least a removal can cost: a listing of the
// folder and a plain unlink of each of its names, with no look whether a server holds the name nor
// any care for a name bound again meanwhile. Rounds interleave the two, each going first in every
// other round, and the medians give the ratio.
constexpr int names_a_round = 20'000;

bool bind_and_leave(const fs::path& folder, const std::string& prefix) {
  for (int i = 0; i < names_a_round; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / (prefix + std::to_string(i))).string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!bound) return false;
  }
  return true;
}

// The reference: every socket file of the folder unlinked by its name.
std::size_t unlink_every_socket(const fs::path& folder) {
  std::size_t removed = 0;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  while (const dirent* entry = ::readdir(listing))
    if (entry->d_type == DT_SOCK && ::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
  ::closedir(listing);
  return removed;
}

void BM_SweepOfLeftoversAgainstPlainUnlinks(benchmark::State& state) {
  char pattern[] = "/tmp/quelby-pipe-sweep-ratio-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  ::setenv(platform::machine_root_env, root.c_str(), 1);
  platform::seed_machine_root(root);
  auto pipes = platform::account_pipe_folder(::geteuid(), /*create=*/true);
  if (!pipes || !*pipes) {
    state.SkipWithError("no pipe folder could be made");
    return;
  }
  const fs::path folder = **pipes;
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> sweep_ns;
  std::vector<double> plain_ns;
  std::size_t short_sweeps = 0;
  const int rounds = quelby::bench::rounds(3);
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        const bool sweep_side = (side == 0) == (round % 2 == 0);
        const auto note = platform::note_pipe_folder(::geteuid());
        if (!bind_and_leave(folder, sweep_side ? "left-" : "plain-")) {
          state.SkipWithError("the names could not be bound");
          return;
        }
        const auto start = Clock::now();
        if (sweep_side) {
          const std::size_t removed =
              platform::remove_unheld_pipes_new_since(note, Clock::now() + platform::pipe_sweep_limit);
          sweep_ns.push_back(seconds_since(start) * 1e9 / names_a_round);
          if (removed != static_cast<std::size_t>(names_a_round)) ++short_sweeps;
        } else {
          (void)unlink_every_socket(folder);
          plain_ns.push_back(seconds_since(start) * 1e9 / names_a_round);
        }
      }
    }
  }
  const double sweep = quelby::bench::median(sweep_ns);
  const double plain = quelby::bench::median(plain_ns);
  state.counters["sweep_ns_per_name"] = sweep;
  state.counters["plain_unlink_ns_per_name"] = plain;
  state.counters["ratio"] = plain > 0 ? sweep / plain : 0;
  // A sweep that did not remove all its names measured less than it should have.
  state.counters["short_sweeps"] = static_cast<double>(short_sweeps);
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SweepOfLeftoversAgainstPlainUnlinks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
