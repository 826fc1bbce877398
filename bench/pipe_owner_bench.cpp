// A pipe's lookups (whether this account serves a name, whether a stale name is served, where a
// client finds a name no account serves) beside 60,000 listening Unix sockets of another account in
// its own pipe folder, against the same lookups on the machine as it was before they came (the
// reference), in one run. Each lookup asks the kernel for the one socket file it needs, so what
// another account listens on should cost it nothing; the counter "ratio" is crowded over empty.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/interleaved_rounds.hpp"
#include "bench/listeners_of_another_account.hpp"
#include "bench/scratch_folder.hpp"
#include "platform/machine_root.hpp"
#include "platform/pipe.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelby::platform::PipeServer;

constexpr uid_t other_account = 65534;
// Held by four processes, as one process's descriptors run short.
constexpr int listeners_per_holder = 15'000;
constexpr int holders = 4;
constexpr int lookups_per_round = 200;

// A machine root with a pipe this process serves and the socket file of one that ended.
struct OwnPipes {
  fs::path root = quelby::bench::scratch_folder("quelby-pipe-owner-bench");
  std::optional<PipeServer> server;
  bool stale = false;

  OwnPipes() {
    ::chmod(root.c_str(), 0755);
    ::setenv(quelby::platform::machine_root_env, root.c_str(), 1);
    const fs::path space = quelby::platform::pipe_namespace_dir();
    fs::create_directories(space);
    ::chmod(space.c_str(), 01777);
    auto made = PipeServer::create("bench-own");
    if (made) server.emplace(std::move(*made));
    // A server that ended without removing its name.
    auto ended = PipeServer::create("bench-ended");
    if (!ended) return;
    const fs::path kept = ended->socket_path().string() + ".kept";
    stale = ::link(ended->socket_path().c_str(), kept.c_str()) == 0;
    ended = PipeServer();
    stale = stale && ::rename(kept.c_str(), (kept.parent_path() / "bench-ended").c_str()) == 0;
  }
  ~OwnPipes() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  bool ready() const { return server && stale; }

  // Microseconds per round of the three lookups; -1 when one of them answers wrong.
  double round() const {
    auto start = Clock::now();
    for (int k = 0; k < lookups_per_round; ++k) {
      if (quelby::platform::account_serves_pipe("bench-own", ::geteuid()) != quelby::platform::PipeServed::served) return -1;
      if (quelby::platform::account_serves_pipe("bench-ended", ::geteuid()) != quelby::platform::PipeServed::not_served) return -1;
      if (quelby::platform::pipe_socket_path("bench-served-by-none")) return -1;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / lookups_per_round;
  }
};

// A listening Unix socket of the other account in its pipe folder.
bool listen_in(const std::string& folder, int index, int k) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/l" + std::to_string(index) + "-" + std::to_string(k);
  if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
}

// The other account's pipe folder, filled with its listeners.
bool crowd_pipe_folder(quelby::bench::ListenersOfAnotherAccount& crowd) {
  const fs::path folder = quelby::platform::pipe_namespace_dir() / std::to_string(other_account);
  if (::mkdir(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), other_account, other_account) != 0) return false;
  const std::string text = folder.string();
  return crowd.start(other_account, holders, listeners_per_holder, [&](int index, int k) { return listen_in(text, index, k); });
}

std::vector<double> rounds_of(const OwnPipes& own, int count) {
  std::vector<double> times;
  for (int r = 0; r < count; ++r) times.push_back(own.round());
  return times;
}

void BM_PipeLookupsBesideListenersOfAnotherAccount(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to listen as another account");
    return;
  }
  OwnPipes own;
  if (!own.ready()) {
    state.SkipWithError("the own pipes could not be set up");
    return;
  }
  for (auto _ : state) {
    const int count = quelby::bench::rounds(15);
    const double empty_us = quelby::bench::median(rounds_of(own, count));
    quelby::bench::ListenersOfAnotherAccount crowd;
    if (!crowd_pipe_folder(crowd)) {
      state.SkipWithError("the other account's listeners could not be made");
      return;
    }
    const double crowded_us = quelby::bench::median(rounds_of(own, count));
    if (empty_us <= 0 || crowded_us <= 0) {
      state.SkipWithError("a pipe lookup answered wrong");
      return;
    }
    state.counters["empty_us"] = empty_us;
    state.counters["crowded_us"] = crowded_us;
    state.counters["ratio"] = crowded_us / empty_us;
  }
}
BENCHMARK(BM_PipeLookupsBesideListenersOfAnotherAccount)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
