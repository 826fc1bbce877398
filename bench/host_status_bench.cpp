// The host status assembly against local fakes of the coordinator (HTTP on 127.0.0.1) and of the
// host daemon (its pipe): a signed-in owner whose host is listed, all sources answering, and the
// same with the host daemon stopped. Each case runs twice: on the machine as it is, and beside a
// CPU load the benchmark starts itself (busy child processes, stopped when the case ends), since
// the owner's window asks for the status every few seconds whatever else the computer does. Each
// assembly is timed on its own; the median and the 99th percentile are reported in milliseconds
// beside the mean, with the machine's load average when the case ended.
//
// QUELBY_BENCH_LOAD sets the number of busy processes (default 4, which gives this machine a load
// of about 4 on its own); QUELBY_BENCH_STATUSES the assemblies per case (default 1000).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/scratch_folder.hpp"
#include "host/clients/coordinator.hpp"
#include "host/network/host_status.hpp"
#include "platform/machine_root.hpp"
#include "testing/http_server.hpp"
#include "testing/pipe_daemon.hpp"

namespace {

using quelby::testing::http_answer;
using quelby::testing::ScriptedResponse;

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 1'000'000) return fallback;
  return static_cast<int>(value);
}

struct Root {
  std::filesystem::path path;
  Root() {
    path = quelby::bench::scratch_folder("quelby-status-bench");
    ::setenv(quelby::platform::machine_root_env, path.c_str(), 1);
    quelby::platform::seed_machine_root(path);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Busy child processes, each spinning on one core until it is stopped; a child whose parent dies
// is ended by the kernel, so a killed benchmark leaves no load behind.
class CpuLoad {
 public:
  explicit CpuLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t parent = ::getpid();
      pid_t child = ::fork();
      if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~CpuLoad() {
    for (pid_t child : children_) ::kill(child, SIGKILL);
    for (pid_t child : children_) ::waitpid(child, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  int size() const { return static_cast<int>(children_.size()); }

 private:
  std::vector<pid_t> children_;
};

std::string daemon_route(const quelby::testing::RecordedRequest& request) {
  if (request.path == "/info") return http_answer(200, R"({"host_id":"host_1","vm_backend":"hyperv"})");
  if (request.path == "/vms") {
    return http_answer(200, R"({"vms":[{"name":"a","vm_state":"running","agent_name":"ag","managed":true,"role":"agent"}]})");
  }
  if (request.path == "/healthz") return http_answer(200, R"({"ok":true,"auth_state":"ok"})");
  if (request.path == "/enrollment") return http_answer(200, R"({"state":"approved"})");
  return http_answer(404, "{}");
}

void report(benchmark::State& state, std::vector<double>& millis, int load) {
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
  double averages[1] = {0};
  ::getloadavg(averages, 1);
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["busy"] = load;
  state.counters["loadavg"] = averages[0];
}

void run_assembly(benchmark::State& state, bool daemon_running, bool loaded) {
  Root root;
  quelby::testing::HttpServer coordinator;
  coordinator.set_default("GET", "/auth/providers", ScriptedResponse::json(200, R"({"google":true,"apple":false,"email":true})"));
  coordinator.set_default("GET", "/me", ScriptedResponse::json(200, R"({"email":"o@example.test","customer_id":7})"));
  coordinator.set_default("GET", "/me/hosts", ScriptedResponse::json(200, R"({"hosts":[{"host_id":"host_1","ownership":"person"}]})"));
  coordinator.set_default("GET", "/me/cell-hosting/eligibility", ScriptedResponse::json(200, R"({"eligible":false})"));
  quelby::clients::reset_session_cache_for_testing();
  if (!quelby::clients::store_session_token(coordinator.base_url(), "tok")) {
    state.SkipWithError("cannot store the session");
    return;
  }
  std::unique_ptr<quelby::testing::PipeDaemon> daemon;
  if (daemon_running) {
    quelby::testing::PipeDaemon::Options options;
    options.record_requests = false;
    auto started = quelby::testing::PipeDaemon::start(options);
    if (!started) {
      state.SkipWithError("cannot start the fake host daemon");
      return;
    }
    daemon = std::move(*started);
    daemon->set_handler(daemon_route);
  }
  quelby::network::HostStatusSources sources;
  sources.base_url = [&] { return coordinator.base_url(); };
  sources.record_it_care_ownership = [](std::string ownership) { quelby::network::remember_recorded_ownership(ownership); };
  const int busy = loaded ? env_count("QUELBY_BENCH_LOAD", 4) : 0;
  std::vector<double> millis;
  {
    CpuLoad load(busy);
    // The load's processes reach their cores, and the first connections are made, before timing.
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(quelby::network::collect_host_status(sources));
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto status = quelby::network::collect_host_status(sources);
      millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(status);
    }
    report(state, millis, load.size());
  }
  if (daemon) daemon->stop();
}

void BM_HostStatusAllSourcesAnswer(benchmark::State& state) { run_assembly(state, true, false); }
void BM_HostStatusAllSourcesAnswerLoaded(benchmark::State& state) { run_assembly(state, true, true); }
void BM_HostStatusDaemonStopped(benchmark::State& state) { run_assembly(state, false, false); }
void BM_HostStatusDaemonStoppedLoaded(benchmark::State& state) { run_assembly(state, false, true); }

const int statuses = env_count("QUELBY_BENCH_STATUSES", 1000);

BENCHMARK(BM_HostStatusAllSourcesAnswer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(statuses);
BENCHMARK(BM_HostStatusAllSourcesAnswerLoaded)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(statuses);
BENCHMARK(BM_HostStatusDaemonStopped)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(statuses);
BENCHMARK(BM_HostStatusDaemonStoppedLoaded)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(statuses);

}  // namespace
