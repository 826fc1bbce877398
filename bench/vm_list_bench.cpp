// The agent-computer list's merge pass (first-seen tracking, the coordinator's report merged in,
// the display names filled from the account's Agents) at 1x, 10x and 100x of a large host's list
// (100 computers, each with its Agent). The counters are the cost per computer at each size and
// the ratio of the largest to the smallest: a pass should grow with the list, not its square.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/interleaved_rounds.hpp"
#include "bench/size_counters.hpp"
#include "host/common/small_helpers.hpp"
#include "host/common/vm_list.hpp"

namespace {

using namespace quelby;

struct Listing {
  std::vector<records::Vm> vms;
  common::HostAgentsReport report;
  std::vector<common::AccountAgent> agents;
};

Listing listing(int computers) {
  Listing l;
  for (int n = 0; n < computers; ++n) {
    const std::string agent = "Agent-" + std::to_string(n);
    records::Vm vm;
    vm.name = "Computer-" + std::to_string(n);
    vm.agent_name = agent;
    l.vms.push_back(vm);
    l.report.computers[vm.name] = {n % 7 == 0 ? "leftover" : "placed", agent};
    l.report.agents[common::ascii_lowercase(agent)] = {agent, "Agent " + std::to_string(n), false, nullptr};
    // The account's names in another letter case, as the coordinator may give them.
    l.agents.push_back({"AGENT-" + std::to_string(n), "Agent number " + std::to_string(n)});
  }
  return l;
}

double micros_per_computer(int computers) {
  const Listing base = listing(computers);
  const int passes = std::max(1, 20000 / computers);
  std::vector<double> rounds;
  for (int r = 0; r < bench::rounds(7); ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p) {
      std::vector<records::Vm> vms = base.vms;
      auto now = std::chrono::system_clock::now();
      auto seen = common::track_vm_first_seen(vms, now - std::chrono::hours(1));
      common::merge_vm_assignments(vms, base.report, now, seen, base.agents);
      common::fill_vms_from_list(vms, base.agents);
      benchmark::DoNotOptimize(vms);
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    rounds.push_back(took.count() / passes / computers);
  }
  return bench::median(rounds);
}

void BM_MergePassAtThreeSizes(benchmark::State& state) {
  for (auto _ : state) {
    const double one = micros_per_computer(100);
    const double ten = micros_per_computer(1000);
    const double hundred = micros_per_computer(10000);
    quelby::bench::size_counters(state, "us_per_computer", one, ten, hundred);
    state.counters["pass_ms_100x"] = hundred * 10000 / 1000;
  }
}
BENCHMARK(BM_MergePassAtThreeSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
