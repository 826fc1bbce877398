// The stand-in registry with the machine hive at 1x, 10x and 100x of a realistic size (100 keys of
// three values beside the company policy key): a company policy read, one value read and one
// durable value write, each timed per operation at every size in one run. The ratios of the
// largest size to the smallest are the counters to watch: a read or a write should cost what it
// touches, not what the hive holds (a write appends its line to the hive's journal and flushes it;
// the fold of the journal into the hive, once it holds as much as the hive, is spread over the
// writes before it).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/interleaved_rounds.hpp"
#include "bench/machine_hive_fill.hpp"
#include "bench/scratch_folder.hpp"
#include "bench/size_counters.hpp"
#include "host/foundation/managed_policy.hpp"
#include "platform/machine_root.hpp"
#include "platform/registry.hpp"

namespace {

namespace fs = std::filesystem;
using quelby::platform::RegistryHive;

constexpr int realistic_keys = 100;

double cpu_micros() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// This process's own work per operation, without the waits for the disk's flushes.
template <typename Work>
double cpu_micros_per_op(int per_round, Work&& work) {
  std::vector<double> rounds;
  for (int r = 0; r < quelby::bench::rounds(7); ++r) {
    const double start = cpu_micros();
    for (int i = 0; i < per_round; ++i) work(i);
    rounds.push_back((cpu_micros() - start) / per_round);
  }
  return quelby::bench::median(rounds);
}

template <typename Work>
double micros_per_op(int per_round, Work&& work) {
  std::vector<double> rounds;
  for (int r = 0; r < quelby::bench::rounds(7); ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) work(i);
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    rounds.push_back(took.count() / per_round);
  }
  return quelby::bench::median(rounds);
}

struct Costs {
  double policy_read = 0;
  double value_read = 0;
  double write = 0;
  double write_cpu = 0;
  double fold = 0;             // a write that first folds the journal into the hive
  double writes_per_fold = 0;  // how many writes like the timed ones the journal takes between folds
  double write_with_folds = 0;  // a write with its share of the fold
};

Costs measure(int keys) {
  const fs::path root = quelby::bench::scratch_folder("quelby-registry-bench");
  ::setenv(quelby::platform::machine_root_env, root.c_str(), 1);
  quelby::platform::seed_machine_root(root);
  auto policy = quelby::platform::create_key(RegistryHive::local_machine, quelby::foundation::managed_policy_key);
  if (!policy || !policy->set_dword("AllowRemoteView", 0) || !policy->set_dword("AllowUninstall", 1)) {
    throw std::runtime_error("cannot write the policy key");
  }
  quelby::bench::fill_machine_hive(keys);
  Costs costs;
  costs.policy_read = micros_per_op(50, [](int) { benchmark::DoNotOptimize(quelby::foundation::read_managed_policy()); });
  costs.value_read = micros_per_op(200, [](int) {
    benchmark::DoNotOptimize(
        quelby::platform::get_value(RegistryHive::local_machine, R"(SOFTWARE\Vendor\App7)", "Value1"));
  });
  auto app = quelby::platform::open_key(RegistryHive::local_machine, R"(SOFTWARE\Vendor\App7)",
                                        quelby::platform::RegistryAccess::read_write);
  if (!app) throw std::runtime_error("cannot open the key to write: " + app.error().text());
  // Each write stores a value the key does not hold yet, so none is skipped as no change.
  uint32_t next = 1000;
  costs.write = micros_per_op(5, [&](int) {
    if (!app->set_dword("Value2", ++next)) throw std::runtime_error("a write failed");
  });
  costs.write_cpu = cpu_micros_per_op(5, [&](int) {
    if (!app->set_dword("Value2", ++next)) throw std::runtime_error("a write failed");
  });
  // A journal a crash cut short in the middle of a line makes the next write fold it first, which is
  // the same work as the fold a journal grown to the hive's size brings.
  const fs::path journal = quelby::platform::registry_hive_journal_file(RegistryHive::local_machine);
  const auto line_start = fs::file_size(journal);
  if (!app->set_dword("Value2", ++next)) throw std::runtime_error("a write failed");
  const double line_bytes = static_cast<double>(fs::file_size(journal) - line_start);
  costs.fold = micros_per_op(1, [&](int) {
    std::ofstream(journal, std::ios::app | std::ios::binary) << R"({"chan)";
    if (!app->set_dword("Value2", ++next)) throw std::runtime_error("a write failed");
  });
  // The journal is folded once it holds as much as the hive, and at least 256 KiB.
  const double bound = std::max<double>(256 * 1024, static_cast<double>(
      fs::file_size(quelby::platform::registry_hive_file(RegistryHive::local_machine))));
  costs.writes_per_fold = bound / line_bytes;
  costs.write_with_folds = costs.write + costs.fold / costs.writes_per_fold;
  std::error_code ec;
  fs::remove_all(root, ec);
  return costs;
}

void BM_MachineHiveAtThreeSizes(benchmark::State& state) {
  for (auto _ : state) {
    const Costs one = measure(realistic_keys);
    const Costs ten = measure(realistic_keys * 10);
    const Costs hundred = measure(realistic_keys * 100);
    quelby::bench::size_counters(state, "policy_read_us", one.policy_read, ten.policy_read, hundred.policy_read);
    quelby::bench::size_counters(state, "value_read_us", one.value_read, ten.value_read, hundred.value_read);
    quelby::bench::size_counters(state, "write_us", one.write, ten.write, hundred.write);
    quelby::bench::size_counters(state, "write_cpu_us", one.write_cpu, ten.write_cpu, hundred.write_cpu);
    quelby::bench::size_counters(state, "fold_us", one.fold, ten.fold, hundred.fold);
    quelby::bench::size_counters(state, "writes_per_fold", one.writes_per_fold, ten.writes_per_fold,
                                 hundred.writes_per_fold);
    quelby::bench::size_counters(state, "write_with_fold_share_us", one.write_with_folds, ten.write_with_folds,
                                 hundred.write_with_folds);
  }
}
BENCHMARK(BM_MachineHiveAtThreeSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
