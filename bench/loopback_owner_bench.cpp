// The owner checks of loopback sockets (a listener, a connection's server end, a connected peer)
// beside 60,000 listeners of another account, against the same checks on the machine as it was
// before they came (the reference), in one run. Each check asks the kernel for the one socket it
// needs, so what another account holds should cost it nothing; the counter "ratio" is crowded over
// empty.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/interleaved_rounds.hpp"
#include "bench/listeners_of_another_account.hpp"
#include "platform/local_listener.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t other_account = 65534;
// Held by four processes, each on an address of 127.0.0.0/8 of its own, as one process's descriptors
// and one address's ephemeral ports run short.
constexpr int listeners_per_holder = 15'000;
constexpr int holders = 4;
constexpr int checks_per_round = 200;

// A listener of this process on 127.0.0.1 and one connection to it, accepted.
struct OwnSockets {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  std::uint16_t port = 0;
  std::uint16_t client_port = 0;

  OwnSockets() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port = ntohs(address.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in local{};
    size = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size) == 0) client_port = ntohs(local.sin_port);
  }
  ~OwnSockets() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ready() const { return accepted >= 0 && client_port != 0; }

  // Microseconds per round of the three checks; -1 when one of them answers wrong.
  double round() const {
    auto start = Clock::now();
    for (int k = 0; k < checks_per_round; ++k) {
      if (!quelby::platform::loopback_listener_is_own(port)) return -1;
      if (!quelby::platform::loopback_connection_is_own(client_port, port)) return -1;
      if (!quelby::platform::loopback_peer_is_own(client)) return -1;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / checks_per_round;
  }
};

// A listener of the other account on 127.0.0.`2 + index`.
bool listen_on_loopback(int index) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(index));
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
}

std::vector<double> rounds_of(const OwnSockets& own, int count) {
  std::vector<double> times;
  for (int r = 0; r < count; ++r) times.push_back(own.round());
  return times;
}

void BM_LoopbackOwnerChecksBesideListenersOfAnotherAccount(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to listen as another account");
    return;
  }
  OwnSockets own;
  if (!own.ready()) {
    state.SkipWithError("the own listener could not be set up");
    return;
  }
  for (auto _ : state) {
    const int count = quelby::bench::rounds(15);
    const double empty_us = quelby::bench::median(rounds_of(own, count));
    quelby::bench::ListenersOfAnotherAccount crowd;
    if (!crowd.start(other_account, holders, listeners_per_holder, [](int index, int) { return listen_on_loopback(index); })) {
      state.SkipWithError("the other account's listeners could not be made");
      return;
    }
    const double crowded_us = quelby::bench::median(rounds_of(own, count));
    if (empty_us <= 0 || crowded_us <= 0) {
      state.SkipWithError("an owner check answered wrong");
      return;
    }
    state.counters["empty_us"] = empty_us;
    state.counters["crowded_us"] = crowded_us;
    state.counters["ratio"] = crowded_us / empty_us;
  }
}
BENCHMARK(BM_LoopbackOwnerChecksBesideListenersOfAnotherAccount)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
