// One host-daemon request over the pipe (connect, owner check, request, answer to the end of the
// stream, close) against the same exchange on a bare Unix socket that only echoes, so the cost the
// transport adds over the socket itself shows.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/scratch_folder.hpp"
#include "host/clients/daemon.hpp"
#include "platform/machine_root.hpp"
#include "platform/pipe.hpp"

namespace {

constexpr std::string_view answer = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// A machine root of its own, so the benchmark never touches the real pipe namespace.
struct Root {
  std::filesystem::path path;
  Root() {
    path = quelby::bench::scratch_folder("quelby-bench");
    ::setenv(quelby::platform::machine_root_env, path.c_str(), 1);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Reads one request (up to its blank line and the declared body) and answers it.
void serve_daemon(quelby::platform::PipeServer& server) {
  for (;;) {
    auto connection = server.accept();
    if (!connection) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = connection->read_some(std::span<char>(buffer, sizeof buffer));
      if (!n || *n == 0) break;
      request.append(buffer, *n);
    }
    (void)connection->write_all(answer);
  }
}

// The bare exchange: a Unix socket whose server echoes the request back and closes.
class BareEcho {
 public:
  explicit BareEcho(const std::filesystem::path& folder) {
    const std::string path = (folder / "echo.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sun_family = AF_UNIX;
    path.copy(address_.sun_path, sizeof address_.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 || ::listen(listener_, 16) != 0) {
      return;
    }
    echo_ = std::thread([listener = listener_] {
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) (void)!::write(fd, buffer, static_cast<size_t>(n));
        ::close(fd);
      }
    });
  }
  ~BareEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (echo_.joinable()) echo_.join();
  }
  bool listening() const { return echo_.joinable(); }

  // One exchange: connect, write the request, read to the end, close.
  bool exchange() {
    static const std::string request =
        "GET /healthz HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
      ::close(fd);
      return false;
    }
    (void)!::write(fd, request.data(), request.size());
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(reply);
    return true;
  }

 private:
  int listener_ = -1;
  sockaddr_un address_{};
  std::thread echo_;
};

// Each iteration times one pipe request and then one bare exchange; "pipe_vs_bare" is the pipe
// request's time over the bare exchange's (keep it at most 2).
void BM_DaemonPipeRequest(benchmark::State& state) {
  Root root;
  auto server = quelby::platform::PipeServer::create(quelby::clients::daemon_pipe_name);
  BareEcho bare(root.path);
  if (!server || !bare.listening()) {
    state.SkipWithError("cannot create the pipe or the bare socket");
    return;
  }
  std::thread daemon([&] { serve_daemon(*server); });
  double pipe_seconds = 0, bare_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = quelby::clients::daemon_request("GET", "/healthz");
    const auto middle = std::chrono::steady_clock::now();
    if (!result || result->status != 200 || !bare.exchange()) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(result);
    const double seconds = std::chrono::duration<double>(middle - start).count();
    pipe_seconds += seconds;
    bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - middle).count();
    state.SetIterationTime(seconds);
  }
  server->stop();
  daemon.join();
  if (pipe_seconds > 0 && bare_seconds > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["pipe_us"] = pipe_seconds / n * 1e6;
    state.counters["bare_us"] = bare_seconds / n * 1e6;
    state.counters["pipe_vs_bare"] = pipe_seconds / bare_seconds;
  }
}
BENCHMARK(BM_DaemonPipeRequest)->UseManualTime();

}  // namespace
