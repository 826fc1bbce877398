// What a job's dying leader costs where it knows its keepers by their ids alone (no pidfd may be
// opened, and /proc is an outer namespace's, so each keeper is found by a walk of every process):
// a job without a mark, of a holder killed outright while each keeper is stopped, ends what runs
// below its keepers once its wait for them is over. Timed from the kill until every program is gone,
// with ten keepers beside the machine's processes and with a thousand beside 2,000 more sleepers,
// against one plain look at every process's stat (the reference), in one run. The counter "walks"
// is the time past the leader's wait for its keepers over that look: a small number when one walk
// serves every keeper and each process's ancestors are looked at once. "started_ms" is how long the
// starts took: a leader that falls behind with its keepers' first words leaves no room for more on
// the line, and each start refused for it is tried again.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "testing/refused_pidfds.hpp"
#include "testing/stopped_keepers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quelby::platform::Job;
using quelby::platform::ProcessOptions;
using quelby::platform::StdioTarget;

// How long the leader waits for its keepers to end by themselves (a stopped one never does).
constexpr double keepers_wait_ms = 5000;

// Children that sleep until the benchmark ends.
struct Sleepers {
  std::vector<pid_t> pids;
  explicit Sleepers(int count) {
    for (int at = 0; at < count; ++at) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

// One plain look at every process's stat, in milliseconds.
double read_every_processs_stat_ms() {
  const auto began = Clock::now();
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return 0;
  char text[1024];
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    benchmark::DoNotOptimize(::read(fd, text, sizeof text));
    ::close(fd);
  }
  ::closedir(folder);
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// As the first process of a PID namespace over the outer /proc, with pidfd_open refused: a holder
// with no room for marks starts `keepers` programs in one job, each keeper is stopped, the holder is
// killed: the time until every program is gone and the time the starts took are said in
// milliseconds ("skip: …" or what went wrong otherwise).
std::string end_of_a_markless_job(int keepers) {
  if (!quelby::testing::refuse_pidfd_open_with_eperm()) return "skip: no filter of system calls could be set";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t holder = ::fork();
  if (holder == 0) {
    const rlimit bottom{1, 1};
    if (::setrlimit(RLIMIT_RTTIME, &bottom) != 0) ::_exit(1);
    auto* job = new Job();
    auto* programs = new std::vector<quelby::platform::Process>();
    for (int at = 0; at < keepers; ++at) {
      ProcessOptions options;
      options.program = "/bin/sh";
      options.args = {"-c", "echo $$ $PPID; exec sleep 4289"};
      options.stdout_target = StdioTarget::pipe();
      options.job = job;
      pid_t ids[2] = {-1, -1};
      // A keeper's first word the line has no room for starts nothing (the leader is behind with
      // the words before it): the start is tried again once the leader had a moment.
      for (int tries = 0; tries < 1000; ++tries) {
        auto program = quelby::platform::start_process(options);
        if (!program) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        std::string line;
        for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
        std::istringstream(line) >> ids[0] >> ids[1];
        programs->push_back(std::move(*program));
        break;
      }
      (void)!::write(report[1], ids, sizeof ids);
    }
    for (;;) ::pause();
  }
  ::close(report[1]);
  const auto began = Clock::now();
  std::vector<pid_t> program_ids, keeper_ids;
  const bool stopped = holder > 0 && quelby::testing::stop_told_keepers(report[0], keepers, program_ids, keeper_ids);
  ::close(report[0]);
  const auto killed = Clock::now();
  if (holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  if (!stopped) return "a program did not start, or its keeper could not be stopped";
  // Bounded, so that a leader that never ends them leaves the benchmark with what it saw.
  const auto until = killed + std::chrono::minutes(20);
  std::size_t gone = 0;
  while (gone < program_ids.size() && Clock::now() < until) {
    if (quelby::platform::process_runs_by_own_id(program_ids[gone])) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++gone;
  }
  if (gone < program_ids.size()) return std::to_string(program_ids.size() - gone) + " programs ran on";
  return std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - killed).count()) + " " +
         std::to_string(std::chrono::duration<double, std::milli>(killed - began).count());
}

// What `step` said as the first process of a PID namespace of its own over the outer /proc.
std::string said_in_a_pid_namespace(int keepers) {
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return "no pipe";
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(told[0]);
    if (::unshare(CLONE_NEWPID) != 0) {
      (void)!::write(told[1], "skip: no PID namespace", 22);
      ::_exit(0);
    }
    const pid_t inner = ::fork();
    if (inner == 0) {
      const std::string said = end_of_a_markless_job(keepers);
      (void)!::write(told[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(told[1]);
    ::waitpid(inner, nullptr, 0);
    ::_exit(0);
  }
  ::close(told[1]);
  std::string said;
  char chunk[256];
  for (ssize_t got; (got = ::read(told[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(got));
  ::close(told[0]);
  if (outer > 0) ::waitpid(outer, nullptr, 0);
  return said;
}

void BM_MarklessJobEndedWithoutPidfds(benchmark::State& state) {
  const int keepers = static_cast<int>(state.range(0));
  const Sleepers sleepers(static_cast<int>(state.range(1)));
  double reference = 1e9;
  for (int look = 0; look < 5; ++look) reference = std::min(reference, read_every_processs_stat_ms());
  for (auto _ : state) {
    const std::string said = said_in_a_pid_namespace(keepers);
    if (said.starts_with("skip: ")) {
      state.SkipWithError(said.c_str());
      return;
    }
    char* end = nullptr;
    const double ended = std::strtod(said.c_str(), &end);
    if (end == said.c_str()) {
      state.SkipWithError(said.c_str());
      return;
    }
    const double started = std::strtod(end, nullptr);
    state.SetIterationTime(ended / 1000);
    state.counters["started_ms"] = started;
    state.counters["ended_ms"] = ended;
    state.counters["past_the_wait_ms"] = ended - keepers_wait_ms;
    state.counters["look_ms"] = reference;
    state.counters["walks"] = reference > 0 ? (ended - keepers_wait_ms) / reference : 0;
  }
}

}  // namespace

BENCHMARK(BM_MarklessJobEndedWithoutPidfds)
    ->Args({10, 0})
    ->Args({1000, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
