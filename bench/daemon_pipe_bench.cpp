// One host-daemon request over the pipe (connect, owner check, request, answer to the end of the
// stream, close) against the same exchange on a bare Unix socket that only echoes, so the cost the
// transport adds over the socket itself shows.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "host/clients/daemon.hpp"
#include "platform/machine_root.hpp"
#include "platform/pipe.hpp"

namespace {

constexpr std::string_view answer = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// A machine root of its own, so the benchmark never touches the real pipe namespace.
struct Root {
  std::filesystem::path path;
  Root() {
    path = std::filesystem::temp_directory_path() / ("quelby-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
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

void BM_DaemonPipeRequest(benchmark::State& state) {
  Root root;
  auto server = quelby::platform::PipeServer::create(quelby::clients::daemon_pipe_name);
  if (!server) {
    state.SkipWithError("cannot create the pipe");
    return;
  }
  std::thread daemon([&] { serve_daemon(*server); });
  for (auto _ : state) {
    auto result = quelby::clients::daemon_request("GET", "/healthz");
    if (!result || result->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  server->stop();
  daemon.join();
}
BENCHMARK(BM_DaemonPipeRequest)->UseRealTime();

void BM_BareUnixSocketEcho(benchmark::State& state) {
  Root root;
  std::string path = (root.path / "echo.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    state.SkipWithError("cannot listen");
    ::close(listener);
    return;
  }
  std::thread echo([listener] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) (void)!::write(fd, buffer, static_cast<size_t>(n));
      ::close(fd);
    }
  });
  const std::string request =
      "GET /healthz HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      state.SkipWithError("connect failed");
      break;
    }
    (void)!::write(fd, request.data(), request.size());
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(reply);
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  echo.join();
}
BENCHMARK(BM_BareUnixSocketEcho)->UseRealTime();

}  // namespace
