// One IT-helper request's journal passes (admission with an approval, then settlement) with the
// journal holding 1x, 10x and 100x of a small fleet's month of answers (30 entries of about 200
// bytes each, a third of them with an approval), and 1000x as the far end. The counters are the
// cost per request at each size, with the disk's flushes (request_us) and in this process's own
// work (cpu_us), and the ratios of 100x to 1x: a request should cost what it touches, not what the
// journal holds. The daily sweep reads the whole journal (sweep_us), but holds the journal lock only
// for each removal: sweep_lock_us is the longest stretch another process found the lock taken
// while a sweep ran (asked about every millisecond), which should not grow with the journal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved_rounds.hpp"
#include "bench/scratch_folder.hpp"
#include "bench/size_counters.hpp"
#include "it-helper/journal.hpp"
#include "it-helper/state.hpp"
#include "it-helper/trust.hpp"
#include "platform/files.hpp"
#include "platform/machine_root.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quelby::it_helper;

constexpr const char* bench_host = "host_0123456789abcdef";
constexpr int realistic_entries = 30;

std::string request_id(const char* prefix, int n) {
  char id[40];
  std::snprintf(id, sizeof id, "itfix_%s%020x", prefix, n);
  return id;
}

void install_bench_trust() {
  std::string document = std::string(R"({"host_id":")") + bench_host + R"(","global_keys":{")" + global_key_id +
                         R"(":")" + built_in_global_keys().at(global_key_id) + "\"}}";
  int in[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe");
  if (::write(in[1], document.data(), document.size()) != static_cast<ssize_t>(document.size())) {
    throw std::runtime_error("write");
  }
  ::close(in[1]);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int code = install_trust(false, in[0], null_fd, null_fd);
  ::close(in[0]);
  ::close(null_fd);
  if (code != 0) throw std::runtime_error("install-trust failed (run the benchmark as root)");
}

double cpu_micros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Cost {
  double sweep = 0;  // the daily sweep's pass, which lists and reads every entry once
  double sweep_lock = 0;  // the longest the journal lock was found taken while the sweep ran
  double wall = 0;  // with the disk's flushes
  double cpu = 0;   // this process's own work: reading, parsing and writing what the journal holds
};

Cost micros_per_request(int entries) {
  const fs::path root = quelby::bench::scratch_folder("quelby-it-journal-bench");
  ::setenv(quelby::platform::machine_root_env, root.c_str(), 1);
  quelby::platform::seed_machine_root(root);
  install_bench_trust();
  const fs::path folder = it_helper_state_dir();
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // The journal at its size, as a journal.json written whole (the form every helper reads), then
  // one request's passes before the timing starts.
  Journal journal;
  journal.host_id = bench_host;
  for (int n = 0; n < entries; ++n) {
    const std::string id = request_id("f", n);
    journal.finished[id] = Finished{RequestStatus::done, "print_queue_restarted", "3 stuck jobs cleared.", now};
    if (n % 3 == 0) journal.approvals["approval-" + std::to_string(n)] = Approval{id, now};
  }
  if (!write_state_file(folder / "journal.json", journal_to_json(journal))) throw std::runtime_error("journal.json");
  int next = 0;
  admit_request(folder, bench_host, request_id("w", 0), "", now);
  settle_request(folder, bench_host, request_id("w", 0), new_outcome(RequestStatus::done, "firewall_on"), now);
  // The daily sweep, due again: one admission lists and reads the whole journal.
  fs::remove(folder / "journal.swept");
  std::atomic<bool> swept{false};
  double longest_held = 0;
  std::thread watcher([&] {
    // Another process's view of the lock: taken and let go at once, asked about every millisecond.
    // A plain time and a flag: GCC 12 takes an optional time point read here for uninitialised.
    std::chrono::steady_clock::time_point taken_since{};
    bool held = false;
    while (!swept.load()) {
      bool free_now = false;
      {
        auto lock = quelby::platform::FileLock::try_acquire(folder / "journal.lock", quelby::platform::LockKind::exclusive);
        free_now = lock.has_value();
      }
      auto at = std::chrono::steady_clock::now();
      if (!free_now) {
        if (!held) taken_since = at;
        held = true;
        longest_held = std::max(longest_held, std::chrono::duration<double, std::micro>(at - taken_since).count());
      } else {
        held = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto sweep_start = std::chrono::steady_clock::now();
  admit_request(folder, bench_host, request_id("s", 0), "", now);
  std::chrono::duration<double, std::micro> sweep_took = std::chrono::steady_clock::now() - sweep_start;
  swept = true;
  watcher.join();
  std::vector<double> rounds;
  std::vector<double> cpu_rounds;
  for (int r = 0; r < quelby::bench::rounds(7); ++r) {
    constexpr int per_round = 10;
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_micros();
    for (int i = 0; i < per_round; ++i, ++next) {
      const std::string id = request_id("b", next);
      Admission admitted = admit_request(folder, bench_host, id, "approval-b" + std::to_string(next), now);
      if (admitted.early || admitted.failure) throw std::runtime_error("not admitted");
      settle_request(folder, bench_host, id, new_outcome(RequestStatus::done, "firewall_on"), now);
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    rounds.push_back(took.count() / per_round);
    cpu_rounds.push_back((cpu_micros() - cpu_start) / per_round);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return {sweep_took.count(), longest_held, quelby::bench::median(rounds), quelby::bench::median(cpu_rounds)};
}

void BM_RequestAtFourJournalSizes(benchmark::State& state) {
  for (auto _ : state) {
    const Cost one = micros_per_request(realistic_entries);
    const Cost ten = micros_per_request(realistic_entries * 10);
    const Cost hundred = micros_per_request(realistic_entries * 100);
    const Cost thousand = micros_per_request(realistic_entries * 1000);
    quelby::bench::size_counters(state, "request_us", one.wall, ten.wall, hundred.wall);
    quelby::bench::size_counters(state, "cpu_us", one.cpu, ten.cpu, hundred.cpu);
    quelby::bench::size_counters(state, "sweep_us", one.sweep, ten.sweep, hundred.sweep);
    // Found free at every ask, a size's stretch is 0; no ratio is taken of these.
    state.counters["sweep_lock_us_1x"] = one.sweep_lock;
    state.counters["sweep_lock_us_10x"] = ten.sweep_lock;
    state.counters["sweep_lock_us_100x"] = hundred.sweep_lock;
    state.counters["sweep_us_1000x"] = thousand.sweep;
    state.counters["sweep_lock_us_1000x"] = thousand.sweep_lock;
    state.counters["request_us_1000x"] = thousand.wall;
    state.counters["cpu_us_1000x"] = thousand.cpu;
  }
}
BENCHMARK(BM_RequestAtFourJournalSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
