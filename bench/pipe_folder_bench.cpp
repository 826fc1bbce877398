// A pipe connection beside a pipe namespace that another account filled with a million names,
// having taken the name of the server's own folder first, against the same connection in an empty
// namespace (the reference). The server's folder is then a fallback that the clients find from
// its note, not by listing the namespace; the counter "ratio" is crowded over empty.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved_rounds.hpp"
#include "bench/scratch_folder.hpp"
#include "platform/machine_root.hpp"
#include "platform/pipe.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quelby::platform::PipeServer;

constexpr int crowd = 1'000'000;
constexpr uid_t other_account = 65534;
constexpr std::string_view pipe_name = "bench-crowded";
constexpr int connects_per_round = 200;

void use_root(const fs::path& root) { ::setenv(quelby::platform::machine_root_env, root.c_str(), 1); }

// As the other account: the server's folder name first, then `crowd` names beside it. False when
// the names could not all be made.
bool fill_as_other_account(const fs::path& space, uid_t server) {
  const std::string plain = (space / std::to_string(server)).string();
  const std::string prefix = (space / "n").string();
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other_account, other_account, other_account) != 0 ||
        ::setresuid(other_account, other_account, other_account) != 0) {
      ::_exit(1);
    }
    if (::mkdir(plain.c_str(), 0777) != 0) ::_exit(2);
    char name[4096];
    for (int k = 0; k < crowd; ++k) {
      std::snprintf(name, sizeof name, "%s%d", prefix.c_str(), k);
      int fd = ::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) ::_exit(3);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A served pipe under its own machine root, accepting and dropping connections on a thread.
struct ServedRoot {
  fs::path root;
  std::optional<PipeServer> server;
  std::thread acceptor;

  explicit ServedRoot(bool crowded) : root(quelby::bench::scratch_folder("quelby-pipe-folder-bench")) {
    ::chmod(root.c_str(), 0755);
    use_root(root);
    const fs::path space = quelby::platform::pipe_namespace_dir();
    fs::create_directories(space);
    ::chmod(space.c_str(), 01777);
    if (crowded && !fill_as_other_account(space, ::geteuid())) return;
    auto made = PipeServer::create(pipe_name);
    if (!made) return;
    server.emplace(std::move(*made));
    acceptor = std::thread([this] {
      for (;;) {
        auto connection = server->accept();
        if (!connection && connection.error().code == quelby::platform::win_error::operation_aborted) return;
      }
    });
  }
  ~ServedRoot() {
    if (server) server->stop();
    if (acceptor.joinable()) acceptor.join();
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Microseconds per connection over one round.
  double round() const {
    use_root(root);
    auto start = Clock::now();
    for (int k = 0; k < connects_per_round; ++k) {
      auto connection = quelby::platform::connect_pipe(pipe_name, std::chrono::milliseconds(5000));
      if (!connection) return -1;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / connects_per_round;
  }
};

void BM_PipeConnectBesideAMillionNamesOfAnotherAccount(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to make the names as another account");
    return;
  }
  ServedRoot empty(false);
  ServedRoot crowded(true);
  if (!empty.server || !crowded.server) {
    state.SkipWithError("the served pipes could not be set up");
    return;
  }
  for (auto _ : state) {
    std::vector<double> plain, beside;
    for (int r = 0; r < quelby::bench::rounds(15); ++r) {
      // Each side goes first in every other round.
      double first = r % 2 == 0 ? empty.round() : crowded.round();
      double second = r % 2 == 0 ? crowded.round() : empty.round();
      plain.push_back(r % 2 == 0 ? first : second);
      beside.push_back(r % 2 == 0 ? second : first);
    }
    double empty_us = quelby::bench::median(plain);
    double crowded_us = quelby::bench::median(beside);
    if (empty_us <= 0 || crowded_us <= 0) {
      state.SkipWithError("a connection failed");
      return;
    }
    state.counters["empty_us"] = empty_us;
    state.counters["crowded_us"] = crowded_us;
    state.counters["ratio"] = crowded_us / empty_us;
  }
}
BENCHMARK(BM_PipeConnectBesideAMillionNamesOfAnotherAccount)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
