// The stand-in registry's machine hive with a long journal, at 1x, 10x and 100x: 100, 1,000 and
// 10,000 sibling keys of three values each under one parent, and a journal of 1,000, 10,000 and
// 100,000 writes to one of those keys. A process that did not read the hive before (or reads it
// after another process replaced the journal) replays the whole journal once; the cost of that
// replay per journal line is the counter to watch: it should not grow with the hive. Beside it: a
// read of the hive kept from that replay (of the first siblings and of the last), a durable write,
// and the process's peak resident size after each size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/interleaved_rounds.hpp"
#include "bench/machine_hive_fill.hpp"
#include "bench/scratch_folder.hpp"
#include "bench/size_counters.hpp"
#include "platform/machine_root.hpp"
#include "platform/registry.hpp"

namespace {

namespace fs = std::filesystem;
using quelby::platform::RegistryHive;

constexpr int realistic_keys = 100;
constexpr int realistic_journal_lines = 1000;
constexpr const char* written_key = R"(SOFTWARE\Vendor\App7)";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the journal a new inode with the same text: this process then reads it as a process that
// never saw it would, from its first line.
void replace_journal_by_copy(const fs::path& journal) {
  const std::string text = read_text(journal);
  const fs::path copy = journal.string() + ".bench-copy";
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << text;
  fs::rename(copy, journal);
}

double cpu_micros() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double peak_resident_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Costs {
  double replay_per_line_us = 0;
  double read_us = 0;
  double last_sibling_read_us = 0;
  double write_cpu_us = 0;
  double peak_mib = 0;
};

Costs measure(int keys, int journal_lines) {
  const fs::path root = quelby::bench::scratch_folder("quelby-registry-journal-bench");
  ::setenv(quelby::platform::machine_root_env, root.c_str(), 1);
  quelby::platform::seed_machine_root(root);
  // The first write makes the hive file (empty) and a journal of its one line; the journal is
  // dropped and the keys put into the hive file.
  if (!quelby::platform::create_key(RegistryHive::local_machine, written_key)) {
    throw std::runtime_error("cannot make the machine hive");
  }
  fs::remove(quelby::platform::registry_hive_journal_file(RegistryHive::local_machine));
  quelby::bench::fill_machine_hive(keys);
  auto key = quelby::platform::open_key(RegistryHive::local_machine, written_key,
                                        quelby::platform::RegistryAccess::read_write);
  if (!key) throw std::runtime_error("cannot open the written key: " + key.error().text());
  Costs costs;
  uint32_t next = 1000;
  std::vector<double> writes;
  for (int r = 0; r < quelby::bench::rounds(7); ++r) {
    const double start = cpu_micros();
    if (!key->set_dword("Value2", ++next)) throw std::runtime_error("a write failed");
    writes.push_back(cpu_micros() - start);
  }
  costs.write_cpu_us = quelby::bench::median(writes);
  // The journal grown to `journal_lines` writes, as many writes of this program leave it: its
  // header and first line, then that line again for the rest (replaying a line twice gives the
  // same hive, and a reader compares only the last line's id).
  const fs::path journal = quelby::platform::registry_hive_journal_file(RegistryHive::local_machine);
  std::istringstream lines(read_text(journal));
  std::string header;
  std::string line;
  std::getline(lines, header);
  std::getline(lines, line);
  {
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    out << header << '\n';
    for (int n = 0; n < journal_lines; ++n) out << line << '\n';
  }
  std::vector<double> replays;
  for (int r = 0; r < quelby::bench::rounds(3); ++r) {
    replace_journal_by_copy(journal);
    const double start = cpu_micros();
    if (!quelby::platform::get_value(RegistryHive::local_machine, written_key, "Value2")) {
      throw std::runtime_error("the replayed hive lost the written value");
    }
    replays.push_back((cpu_micros() - start) / journal_lines);
  }
  costs.replay_per_line_us = quelby::bench::median(replays);
  // A read of one value, per read; of a key among the first siblings and of the last (a lookup walks
  // the names before it).
  const auto read_cost = [](const std::string& key) {
    std::vector<double> rounds;
    for (int r = 0; r < quelby::bench::rounds(7); ++r) {
      const double start = cpu_micros();
      for (int i = 0; i < 100; ++i) {
        benchmark::DoNotOptimize(quelby::platform::get_value(RegistryHive::local_machine, key, "Value1"));
      }
      rounds.push_back((cpu_micros() - start) / 100);
    }
    return quelby::bench::median(rounds);
  };
  costs.read_us = read_cost(written_key);
  costs.last_sibling_read_us = read_cost(R"(SOFTWARE\Vendor\App)" + std::to_string(keys - 1));
  costs.peak_mib = peak_resident_mib();
  std::error_code ec;
  fs::remove_all(root, ec);
  return costs;
}

void BM_MachineHiveWithLongJournal(benchmark::State& state) {
  for (auto _ : state) {
    const Costs one = measure(realistic_keys, realistic_journal_lines);
    const Costs ten = measure(realistic_keys * 10, realistic_journal_lines * 10);
    const Costs hundred = measure(realistic_keys * 100, realistic_journal_lines * 100);
    quelby::bench::size_counters(state, "replay_per_line_us", one.replay_per_line_us, ten.replay_per_line_us,
                                 hundred.replay_per_line_us);
    quelby::bench::size_counters(state, "kept_read_us", one.read_us, ten.read_us, hundred.read_us);
    quelby::bench::size_counters(state, "last_sibling_read_us", one.last_sibling_read_us, ten.last_sibling_read_us,
                                 hundred.last_sibling_read_us);
    quelby::bench::size_counters(state, "write_cpu_us", one.write_cpu_us, ten.write_cpu_us, hundred.write_cpu_us);
    quelby::bench::size_counters(state, "peak_resident_mib", one.peak_mib, ten.peak_mib, hundred.peak_mib);
  }
}
BENCHMARK(BM_MachineHiveWithLongJournal)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
