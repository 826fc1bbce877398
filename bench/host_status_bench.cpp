// The host status assembly against local fakes of the coordinator (HTTP on 127.0.0.1) and of the
// host daemon (its pipe): a signed-in owner whose host is listed, all sources answering, and the
// same with the host daemon stopped. Each iteration is timed on its own; the median and the 99th
// percentile are reported as counters beside the mean.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

std::string daemon_route(const quelby::testing::RecordedRequest& request) {
  if (request.path == "/info") return http_answer(200, R"({"host_id":"host_1","vm_backend":"hyperv"})");
  if (request.path == "/vms") {
    return http_answer(200, R"({"vms":[{"name":"a","vm_state":"running","agent_name":"ag","managed":true,"role":"agent"}]})");
  }
  if (request.path == "/healthz") return http_answer(200, R"({"ok":true,"auth_state":"ok"})");
  if (request.path == "/enrollment") return http_answer(200, R"({"state":"approved"})");
  return http_answer(404, "{}");
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
}

void run_assembly(benchmark::State& state, bool daemon_running) {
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
    auto started = quelby::testing::PipeDaemon::start();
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
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto status = quelby::network::collect_host_status(sources);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(status);
  }
  report_percentiles(state, micros);
  if (daemon) daemon->stop();
}

void BM_HostStatusAllSourcesAnswer(benchmark::State& state) { run_assembly(state, true); }
void BM_HostStatusDaemonStopped(benchmark::State& state) { run_assembly(state, false); }

BENCHMARK(BM_HostStatusAllSourcesAnswer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostStatusDaemonStopped)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
