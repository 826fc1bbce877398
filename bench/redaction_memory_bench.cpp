// The memory a report's redaction holds: the peak resident set of a child process that redacts a log
// of realistic lines with ten held values, less what it held before the call (the log itself and
// the program), as bytes per byte of the log; for the whole redaction and for the held-value
// search alone, at two sizes so the growth per byte is seen apart from what any call holds.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "bench/redaction_held_values.hpp"

namespace {

using namespace quelby::diagnostics;

std::string log_of(std::size_t bytes) {
  const std::string lines[] = {
      "2026-12-17T09:31:24Z host daemon started pid 4242 on lab-pc.local\n",
      "2026-12-17T09:31:25Z GET /healthz 200 in 3 ms from /home/jane/.k2k/host_daemon.json\n",
      "2026-12-17T09:31:26Z enrol: POST https://api.quelby.example/v1/hosts ok\n",
      "2026-12-17T09:31:27Z runtime pack ready, 4 GiB free on the state disk, user jane\n",
      "[install] copying files into C:\\Program Files\\Quelby Host (143 of 512)\n",
      "2026-12-17T09:31:28Z cell 3f2a9c01 status running, 12 agents, uptime 00:41:07\n",
  };
  std::string text;
  text.reserve(bytes + 128);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % std::size(lines)];
  text.resize(bytes);
  return text;
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The peak resident set a child grew by while it ran `what` over a log of `bytes`, in bytes; -1
// where the child could not report.
template <typename What>
double grown_bytes(std::size_t bytes, What&& what) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string text = log_of(bytes);
    const std::vector<std::string>& values = quelby::bench::redaction_held_values();
    const long before = peak_kib();
    what(text, values);
    const std::int64_t grown = (peak_kib() - before) * std::int64_t{1024};
    const bool sent = ::write(pipe_ends[1], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::int64_t grown = -1;
  if (child < 0 || ::read(pipe_ends[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  ::close(pipe_ends[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return static_cast<double>(grown);
}

template <typename What>
void run_sizes(benchmark::State& state, What&& what) {
  constexpr std::size_t small = 4u << 20, large = 16u << 20;
  double small_grown = 0, large_grown = 0;
  for (auto _ : state) {
    small_grown = grown_bytes(small, what);
    large_grown = grown_bytes(large, what);
  }
  state.counters["peak_MB_4MB"] = small_grown / 1e6;
  state.counters["peak_MB_16MB"] = large_grown / 1e6;
  state.counters["bytes_per_byte"] = (large_grown - small_grown) / static_cast<double>(large - small);
}

void BM_WholeRedactionPeakMemory(benchmark::State& state) {
  run_sizes(state, [](const std::string& text, const std::vector<std::string>& values) {
    benchmark::DoNotOptimize(redact_diagnostics(text, "/home/jane", "jane", {"lab-pc.local"}, values));
  });
}
BENCHMARK(BM_WholeRedactionPeakMemory)->Unit(benchmark::kSecond)->Iterations(1);

void BM_HeldValueSearchPeakMemory(benchmark::State& state) {
  run_sizes(state, [](const std::string& text, const std::vector<std::string>& values) {
    const std::vector<std::string> texts = held_secret_texts(values);
    benchmark::DoNotOptimize(redact_held_secret_texts(text, texts, 0));
  });
}
BENCHMARK(BM_HeldValueSearchPeakMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
