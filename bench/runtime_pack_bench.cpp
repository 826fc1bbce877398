// A 1 GiB signed archive fetched over loopback from one file-serving server in the same run, in
// interleaved rounds: by the runtime-pack engine (written, hashed and signature-checked while it
// streams), by `curl -o FILE`, which only writes, by `curl -o FILE` followed by `sync FILE`, which
// also forces the file to disk as the engine must before it trusts it, and by `curl -o /dev/null`,
// which only reads.
// Reported: the median times, the engine's throughput relative to each curl (aim: at least 0.9)
// and the engine's peak resident size, measured in a child process of its own so the benchmark's
// setup does not count.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/interleaved_rounds.hpp"
#include "bench/scratch_folder.hpp"
#include <openssl/evp.h>

#include "host/packs/runtime_pack.hpp"
#include "platform/hex.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kArchiveBytes = 1ull << 30;
constexpr std::string_view kPack = "k2k-host-runtime-bench";

using quelby::bench::shell_quoted;

struct Workspace {
  fs::path dir = quelby::bench::scratch_folder("quelby-pack-bench");
  fs::path archive = dir / "archive.tar.gz";
  std::string sha256;
  std::string signature;
  std::string public_key;

  Workspace() {
    fs::create_directories(dir / "downloads");
    // Random bytes, hashed as they are written.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::ofstream out(archive, std::ios::binary);
    std::mt19937_64 engine(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < kArchiveBytes; written += block.size() * 8) {
      for (auto& word : block) word = engine();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      EVP_DigestUpdate(sha.get(), block.data(), block.size() * 8);
    }
    out.close();
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
    sha256 = quelby::platform::to_hex(digest);
    auto in_dir = [&](const char* name) { return shell_quoted((dir / name).string()); };
    std::system(("minisign -G -W -p " + in_dir("key.pub") + " -s " + in_dir("key.sec") + " >/dev/null 2>&1").c_str());
    std::system(("minisign -S -s " + in_dir("key.sec") + " -m " + in_dir("archive.tar.gz") + " -x " +
                 in_dir("archive.sig") + " -t bench </dev/null >/dev/null 2>&1")
                    .c_str());
    signature = read(dir / "archive.sig");
    std::string key = read(dir / "key.pub");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    public_key = key.substr(key.rfind('\n') + 1);
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// HTTP/1.1 on 127.0.0.1: the catalog from memory, the archive from its file with sendfile.
class FileServer {
 public:
  FileServer(const Workspace& ws) : ws_(ws) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string archive_url() const { return base() + "/app-updates/" + std::string(kPack) + "/download/windows-x86_64?b=1"; }
  std::string catalog() const {
    nlohmann::json package = {{"release", "1.0.0"}, {"archive_sha256", ws_.sha256}, {"archive_bytes", kArchiveBytes}};
    nlohmann::json entry = {{"url", archive_url()},       {"signature", ws_.signature},
                            {"archive_sha256", ws_.sha256}, {"archive_bytes", kArchiveBytes},
                            {"package", package}};
    return nlohmann::json{{"version", "1.0.0"}, {"platforms", {{"windows-x86_64", entry}}}}.dump();
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::thread([this, client] { answer(client); }).detach();
    }
  }
  void answer(int client) {
    std::string request;
    std::array<char, 4096> buffer{};
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      request.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (request.find("/manifest") != std::string::npos && request.find("/manifest") < request.find("\r\n")) {
      std::string body = catalog();
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n";
      send_all(client, head + body);
    } else {
      int file = ::open(ws_.archive.c_str(), O_RDONLY | O_CLOEXEC);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                         "Content-Length: " + std::to_string(kArchiveBytes) + "\r\n\r\n";
      send_all(client, head);
      off_t offset = 0;
      while (static_cast<std::uint64_t>(offset) < kArchiveBytes) {
        ssize_t n = ::sendfile(client, file, &offset, kArchiveBytes - static_cast<std::uint64_t>(offset));
        if (n <= 0) break;
      }
      ::close(file);
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  const Workspace& ws_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using quelby::bench::median;
int rounds() { return quelby::bench::rounds(5); }

// The seconds the command took; none when it failed (a time of a failed download says nothing).
std::optional<double> timed_curl(const std::string& url, const std::string& target, bool flushed = false) {
  const auto start = std::chrono::steady_clock::now();
  std::string command = "curl -sf -o " + shell_quoted(target) + " " + shell_quoted(url);
  if (flushed) command += " && sync " + shell_quoted(target);
  const int status = std::system(command.c_str());
  const double seconds = seconds_since(start);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seconds;
}

void BM_RuntimePackDownloadAgainstCurl(benchmark::State& state) {
  Workspace ws;
  FileServer server(ws);
  std::vector<double> engine_seconds, curl_seconds, curl_null_seconds, curl_flushed_seconds;
  double peak_mib = 0;
  bool verified = true;
  bool references_ran = true;
  auto record = [&](std::vector<double>& seconds, std::optional<double> taken) {
    if (taken) seconds.push_back(*taken);
    references_ran = references_ran && taken.has_value();
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      const fs::path copy = ws.dir / "curl-copy";
      auto run_curl = [&] {
        record(curl_seconds, timed_curl(server.archive_url(), copy.string()));
        fs::remove(copy);
        record(curl_flushed_seconds, timed_curl(server.archive_url(), copy.string(), true));
        fs::remove(copy);
        record(curl_null_seconds, timed_curl(server.archive_url(), "/dev/null"));
      };
      auto run_engine = [&] {
        const auto start = std::chrono::steady_clock::now();
        pid_t child = ::fork();
        if (child == 0) {
          auto client = quelby::packs::PackHttpClient::build({});
          auto pack = quelby::packs::download_runtime_pack(**client, server.base(), kPack, server.catalog(),
                                                           std::nullopt, ws.dir / "downloads", ws.public_key, nullptr);
          ::_exit(pack ? 0 : 1);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        engine_seconds.push_back(seconds_since(start));
        verified = verified && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        peak_mib = std::max(peak_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
        std::error_code ignored;
        fs::remove_all(ws.dir / "downloads", ignored);
        fs::create_directories(ws.dir / "downloads");
      };
      // Each goes first in every other round, so a change in the machine's load hits both alike.
      if (round % 2 == 0) {
        run_curl();
        run_engine();
      } else {
        run_engine();
        run_curl();
      }
    }
  }
  if (!verified) state.SkipWithError("the engine did not accept the archive");
  if (!references_ran) state.SkipWithError("a curl reference download failed");
  state.counters["rounds"] = static_cast<double>(engine_seconds.size());
  state.counters["engine_s"] = median(engine_seconds);
  state.counters["curl_s"] = median(curl_seconds);
  state.counters["curl_null_s"] = median(curl_null_seconds);
  state.counters["engine_vs_curl"] = median(curl_seconds) / median(engine_seconds);
  state.counters["curl_flushed_s"] = median(curl_flushed_seconds);
  state.counters["engine_vs_curl_flushed"] = median(curl_flushed_seconds) / median(engine_seconds);
  state.counters["engine_vs_curl_null"] = median(curl_null_seconds) / median(engine_seconds);
  state.counters["engine_peak_rss_MiB"] = peak_mib;
}

BENCHMARK(BM_RuntimePackDownloadAgainstCurl)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
