// A 256 MiB signed release fetched over TLS on the loopback interface twice in the same run, from
// one server: once by the desktop self-updater (into memory, its minisign signature proved as the
// bytes stream in) and once by `curl -o /dev/null`, which only reads. Reported: both times and the
// self-updater's throughput relative to curl's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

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

  double updater_seconds = 0, curl_seconds = 0;
  bool verified = false;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::system(("curl -s --cacert '" + certificates->ca_file.string() + "' -o /dev/null '" + url + "'").c_str());
    curl_seconds = seconds_since(start);

    start = std::chrono::steady_clock::now();
    auto offered = updater->check();
    auto bytes = offered && *offered ? updater->download(**offered, {}) : std::unexpected(quelby::update::UpdaterError{});
    updater_seconds = seconds_since(start);
    verified = bytes.has_value() && bytes->size() == kReleaseBytes;
  }
  (*front)->stop();
  server.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!verified) state.SkipWithError("the self-updater did not accept the release");
  state.counters["updater_s"] = updater_seconds;
  state.counters["curl_s"] = curl_seconds;
  state.counters["updater_vs_curl"] = curl_seconds / updater_seconds;
}

BENCHMARK(BM_UpdaterDownloadAgainstCurl)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
