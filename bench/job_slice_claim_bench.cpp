// What a holder's first job costs (the claim of its slice of job marks, which looks at every
// process's limits) beside 4,000 sleeping processes, against one plain look at every process's
// limits (the reference), in one run: free slices; every slice taken by others, when the holder
// takes the shared slice; and a racer that follows each slice the holder lowers its limit to (as any
// process may lower its own limit into it). The claim looks at most once more per slice it tries, and
// tries a bounded number, so the counter "looks" (a first job over one plain look) stays a small
// number whatever others put in the slices, or however fast they follow.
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
#include <cstring>
#include <string>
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
    const std::string path = std::string("/proc/") + entry->d_name + "/limits";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    benchmark::DoNotOptimize(::read(fd, text, sizeof text));
    ::close(fd);
  }
  ::closedir(folder);
}

// The hard limit of real-time CPU time of `pid`, from /proc/PID/limits; 0 when it cannot be read.
rlim_t rttime_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/limits", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* line = std::strstr(text, "Max realtime timeout");
  unsigned long long soft = 0, hard = 0;
  if (line == nullptr || std::sscanf(line + 20, " %llu %llu", &soft, &hard) != 2) return 0;
  return static_cast<rlim_t>(hard);
}

// A process that follows `holder` into every slice of the unclaimed range it lowers its limit to,
// until it is killed.
pid_t start_racer(pid_t holder) {
  const pid_t racer = ::fork();
  if (racer != 0) return racer;
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  rlim_t followed = unclaimed_range;
  for (;;) {
    const rlim_t limit = rttime_of(holder);
    if (limit != 0 && limit < followed) {
      const rlimit there{limit, limit};
      ::setrlimit(RLIMIT_RTTIME, &there);
      followed = limit;
    }
  }
}

bool with_a_racer = false;

// The first job of a fresh holder in the unclaimed range, in a forked child: its start of /bin/true
// and its end (with a racer that follows it, when with_a_racer).
void first_job_of_a_fresh_holder() {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    ::close(go[1]);
    benchmark::DoNotOptimize(::read(go[0], &byte, 1));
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
  ::close(go[0]);
  const pid_t racer = child > 0 && with_a_racer ? start_racer(child) : -1;
  // A byte, not the pipe's end: the racer, a fork, holds that end too.
  const char byte = 'g';
  benchmark::DoNotOptimize(::write(go[1], &byte, 1));
  ::close(go[1]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  if (racer > 0) {
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
  }
}

double seconds_of(void (*step)()) {
  const auto began = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

void run(benchmark::State& state, bool every_slice_taken, bool racer = false) {
  with_a_racer = racer;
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
void BM_FirstJobWithARacerThatFollowsEachTry(benchmark::State& state) { run(state, false, true); }

BENCHMARK(BM_FirstJobWithFreeSlices)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstJobWithEverySliceTaken)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstJobWithARacerThatFollowsEachTry)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
