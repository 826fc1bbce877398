// A 256 MiB signed release fetched over TLS on the loopback interface from one server, in
// interleaved rounds: by the desktop self-updater (into memory, its minisign signature proved as
// the bytes stream in) and by `curl -o /dev/null`, which only reads. Reported: the median times
// and the self-updater's throughput relative to curl's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/interleaved_rounds.hpp"

#include "host/update/app_updater.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/tls_front.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kReleaseBytes = 256u << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using quelby::bench::median;
int rounds() { return quelby::bench::rounds(7); }

void BM_UpdaterDownloadAgainstCurl(benchmark::State& state) {
  const fs::path dir = quelby::testing::make_temp_dir("quelby-update-bench");
  std::string release(kReleaseBytes, '\0');
  std::mt19937_64 engine(11);
  for (std::size_t at = 0; at + 8 <= release.size(); at += 8) {
    std::uint64_t word = engine();
    std::memcpy(release.data() + at, &word, 8);
  }
  quelby::testing::MinisignTool minisign;
  const std::string signature = minisign.sign_with_comment(release, "timestamp:1\tversion:9.0.0");
  auto certificates = quelby::testing::make_test_certificates(dir);
  quelby::testing::HttpServer server;
  auto front = quelby::testing::TlsFront::start(*certificates, server.port());
  const std::string url = (*front)->base_url() + "/download/setup.exe";
  nlohmann::json manifest = {{"version", "9.0.0"},
                             {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}};
  server.set_default("GET", "/app-updates/k2k-host/manifest",
                     quelby::testing::ScriptedResponse::json(200, manifest.dump()));
  server.set_default("GET", "/download/setup.exe", quelby::testing::ScriptedResponse::blob(release));

  quelby::update::UpdaterSettings settings;
  settings.endpoint = (*front)->base_url() + "/app-updates/k2k-host/manifest";
  settings.pubkey = minisign.public_key_line();
  settings.current_version = "1.0.0";
  settings.ca_file = certificates->ca_file;
  auto updater = quelby::update::AppUpdater::build(settings);

  std::vector<double> updater_seconds, curl_seconds;
  bool verified = true;
  auto run_curl = [&] {
    auto start = std::chrono::steady_clock::now();
    std::system(("curl -s --cacert '" + certificates->ca_file.string() + "' -o /dev/null '" + url + "'").c_str());
    curl_seconds.push_back(seconds_since(start));
  };
  auto run_updater = [&] {
    auto start = std::chrono::steady_clock::now();
    auto offered = updater->check();
    auto bytes = offered && *offered ? updater->download(**offered, {}) : std::unexpected(quelby::update::UpdaterError{});
    updater_seconds.push_back(seconds_since(start));
    verified = verified && bytes.has_value() && bytes->size() == kReleaseBytes;
  };
  for (auto _ : state) {
    // Each goes first in every other round, so a change in the machine's load hits both alike.
    for (int round = 0; round < rounds(); ++round) {
      if (round % 2 == 0) {
        run_curl();
        run_updater();
      } else {
        run_updater();
        run_curl();
      }
    }
  }
  (*front)->stop();
  server.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!verified) state.SkipWithError("the self-updater did not accept the release");
  state.counters["rounds"] = static_cast<double>(updater_seconds.size());
  state.counters["updater_s"] = median(updater_seconds);
  state.counters["curl_s"] = median(curl_seconds);
  state.counters["updater_vs_curl"] = median(curl_seconds) / median(updater_seconds);
}

BENCHMARK(BM_UpdaterDownloadAgainstCurl)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
