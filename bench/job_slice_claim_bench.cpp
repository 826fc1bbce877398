// What a holder's first job costs (the claim of its slice of job marks, which looks at every
// process's limits) beside 4,000 sleeping processes, against one plain look at every process's
// limits (the reference), in one run: free slices, and every slice taken by others, when the holder
// takes the shared slice. The claim looks at most once more per slice it tries, and tries a bounded
// number, so the counter "looks" (a first job over one plain look) stays a small number whatever
// others put in the slices.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int sleepers = 4'000;
constexpr int rounds = 20;

// A range of marks no holder on the machine claims in (the upper half of the top range), and the
// heads of its 1,024 slices.
constexpr rlim_t unclaimed_range = rlim_t{3} << 60;
constexpr rlim_t slice_head(rlim_t index) { return (unclaimed_range - (rlim_t{1} << 59)) - (2 * index - 1) * (rlim_t{1} << 48); }

// Children that sleep until the benchmark ends, each with its two marked limits at `heads` (two per
// child) or left as they are.
struct Sleepers {
  std::vector<pid_t> pids;
  Sleepers(int count, const std::vector<rlim_t>& heads = {}) {
    for (int at = 0; at < count; ++at) {
      const std::size_t mark = static_cast<std::size_t>(at) * 2;
      const pid_t pid = ::fork();
      if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (mark < heads.size()) {
          const rlimit first{heads[mark], heads[mark]};
          const rlim_t other = mark + 1 < heads.size() ? heads[mark + 1] : heads[mark];
          const rlimit second{other, other};
          ::setrlimit(RLIMIT_RTTIME, &first);
          ::setrlimit(RLIMIT_LOCKS, &second);
        }
        for (;;) ::pause();
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

// One plain look at every process's limits.
void read_every_processs_limits() {
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return;
  char text[4096];
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/limits", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    benchmark::DoNotOptimize(::read(fd, text, sizeof text));
    ::close(fd);
  }
  ::closedir(folder);
}

// The first job of a fresh holder in the unclaimed range, in a forked child: its start of /bin/true
// and its end.
void first_job_of_a_fresh_holder() {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit head{unclaimed_range, unclaimed_range};
    ::setrlimit(RLIMIT_RTTIME, &head);
    ::setrlimit(RLIMIT_LOCKS, &head);
    quelby::platform::Job job;
    quelby::platform::ProcessOptions options;
    options.program = "/bin/true";
    options.job = &job;
    auto started = quelby::platform::start_process(options);
    if (started) (void)started->wait();
    ::_exit(started ? 0 : 1);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
}

double seconds_of(void (*step)()) {
  const auto began = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

void run(benchmark::State& state, bool every_slice_taken) {
  std::vector<rlim_t> heads;
  if (every_slice_taken)
    for (rlim_t index = 1; index <= 1024; ++index) heads.push_back(slice_head(index));
  const Sleepers crowd(sleepers, heads);
  double reference = 0;
  double claimed = 0;
  for (auto _ : state) {
    // Interleaved, so that both see the same machine.
    for (int round = 0; round < rounds; ++round) {
      reference += seconds_of(read_every_processs_limits);
      claimed += seconds_of(first_job_of_a_fresh_holder);
    }
  }
  state.counters["looks"] = reference > 0 ? claimed / reference : 0;
}

void BM_FirstJobWithFreeSlices(benchmark::State& state) { run(state, false); }
void BM_FirstJobWithEverySliceTaken(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FirstJobWithFreeSlices)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstJobWithEverySliceTaken)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
