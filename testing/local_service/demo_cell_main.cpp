// `quelby-demo-cell`: the owner's Cell on the demo's computer, which `scripts/demo` starts.
//   quelby-demo-cell --stand-in RUNTIME --host PROGRAM [--port N] [--log FILE]
// Under the current machine root it prepares the Cell as its setup leaves it (once; later runs keep
// it) to listen on the loopback port N (47813 unless given), puts the stand-in runtime RUNTIME in
// its runtimes folder, and runs it under the product's own supervisor (PROGRAM --cell-supervisor,
// as the Cell's scheduled task would), so Quelby Host finds its Cell's supervisor running. It
// prints "ready <port>" once the supervisor reports the Cell ready, and ends the supervisor (and
// with it the Cell) on SIGINT or SIGTERM.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include "testing/local_service/port_argument.hpp"
#include "testing/local_service/demo_cell.hpp"

namespace {

constexpr std::uint16_t default_port = 47813;

int usage() {
  std::cerr << "usage: quelby-demo-cell --stand-in RUNTIME --host PROGRAM [--port N] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path stand_in;
  std::filesystem::path host_program;
  std::filesystem::path log;
  std::uint16_t port = default_port;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--stand-in" && i + 1 < argc) {
      stand_in = argv[++i];
    } else if (arg == "--host" && i + 1 < argc) {
      host_program = argv[++i];
    } else if (arg == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      auto parsed = quelby::testing::port_argument(argv[++i]);
      if (!parsed) return usage();
      port = *parsed;
    } else {
      return usage();
    }
  }
  if (stand_in.empty() || host_program.empty()) return usage();

  // Taken before the supervisor starts; only the wait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto cell = quelby::testing::prepare_demo_cell(port);
  if (!cell) {
    std::cerr << "quelby-demo-cell: " << cell.error() << "\n";
    return 1;
  }
  if (auto installed = quelby::testing::install_demo_cell_runtime(*cell, stand_in); !installed) {
    std::cerr << "quelby-demo-cell: " << installed.error() << "\n";
    return 1;
  }
  auto supervisor = quelby::testing::start_demo_cell_supervisor(*cell, host_program, log);
  if (!supervisor) {
    std::cerr << "quelby-demo-cell: " << supervisor.error() << "\n";
    return 1;
  }
  std::cout << "ready " << cell->config.bind_port << std::endl;
  const timespec pause{0, 200'000'000};
  int ended = 0;
  for (;;) {
    if (sigtimedwait(&stop_signals, nullptr, &pause) > 0) break;
    auto status = supervisor->try_wait();
    // An end that could not be learnt (the wait's error) is an end, said in the wait's words.
    if (!status) {
      std::cerr << "quelby-demo-cell: the Cell's supervisor ended: " << status.error().text() << "\n";
      return 1;
    }
    if (status->has_value()) {
      std::cerr << "quelby-demo-cell: the Cell's supervisor ended with " << (*status)->exit_code() << "\n";
      return 1;
    }
  }
  (void)supervisor->kill(SIGTERM);
  if (auto status = supervisor->wait(); !status) ended = 1;
  return ended;
}
