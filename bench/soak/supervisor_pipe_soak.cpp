// Soak: the Cell supervisor's pipe under 64 concurrent clients. The built program runs as the
// supervisor (`--cell-supervisor`) over the stand-in Cell runtime, the process under test; 64
// threads of this program ask it over the pipe stand-in, each as the host's client does (its
// connection with the account check, its time limits), one request after another: the status,
// the health, and a request the supervisor must refuse with 400. Answered: a whole answer with a
// status record; refused cleanly: the pipe busy or gone; failed: no answer within the client's
// limit, or a broken one.
#include <random>

#include "bench/soak/soak.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "platform/process.hpp"

namespace quelby::soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;

struct Ask {
  const char* request;
  const char* status_line;
};
constexpr Ask kAsks[] = {
    {"GET /status HTTP/1.0\r\nHost: localhost\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
    {"GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
    {"GET /status?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
};

void ask(const std::string& pipe_name, const Ask& what, Tally& tally) {
  auto connection = cell::connect_supervisor_pipe(pipe_name);
  if (!connection) {
    const auto code = connection.error().code;
    if (code == 2 || code == 10061 || code == 231) ++tally.refused;
    else tally.fail("connect: " + connection.error().text());
    return;
  }
  const auto limit = cell::SupervisorClientLimits{}.get;
  (void)connection->set_timeouts(limit, limit);
  const auto asked = Clock::now();
  if (auto written = connection->write_all(what.request); !written) {
    tally.fail("write: " + written.error().text());
    return;
  }
  auto answer = connection->read_to_end(cell::kSupervisorAnswerLimit);
  if (!answer) {
    tally.fail("read after " + std::to_string(static_cast<int>(seconds_since(asked) * 1000)) +
               " ms: " + answer.error().text());
    return;
  }
  const auto split = answer->find("\r\n\r\n");
  if (!answer->starts_with(what.status_line) || split == std::string::npos ||
      !cell::parse_supervisor_status(std::string_view(*answer).substr(split + 4))) {
    tally.fail(std::string("a broken answer to ") + what.request + ": " + answer->substr(0, 120));
    return;
  }
  ++tally.answered;
}

class SupervisorPipeSoak : public cell::test_support::StandInCellTest {};

TEST_F(SupervisorPipeSoak, SixtyFourConcurrentClients) {
  auto config = base_config();
  install_runtime("cell-1.0", cell::test_support::kRevisionA, "ready-after-ms 400\n");
  prepare(config);
  platform::ProcessOptions launch;
  launch.program = QUELBY_HOST_PROGRAM;
  launch.args = {"--cell-supervisor", (cells_root() / "supervisor.json").string()};
  launch.stdout_target = platform::StdioTarget::file(root() / "supervisor.out");
  launch.stderr_target = platform::StdioTarget::file(root() / "supervisor.out");
  auto supervisor = platform::start_process(launch);
  ASSERT_TRUE(supervisor) << supervisor.error().text();
  ASSERT_TRUE(wait_status([](const auto& s) { return s.state == "ready"; }, 120s))
      << cell::test_support::slurp(root() / "supervisor.out");
  const auto pipe_name = *cell::supervisor_pipe_name();

  Tally tally;
  std::atomic<std::uint64_t> slowest_ms{0};
  const auto deadline = Clock::now() + options().duration;
  Sampler sampler(supervisor->pid());
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      while (Clock::now() < deadline) {
        const auto at = Clock::now();
        ask(pipe_name, kAsks[random() % std::size(kAsks)], tally);
        const auto ms = static_cast<std::uint64_t>(seconds_since(at) * 1000);
        for (auto seen = slowest_ms.load(); ms > seen && !slowest_ms.compare_exchange_weak(seen, ms);) {
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  const auto& samples = sampler.stop();
  auto still = supervisor->wait_for(0ms);
  EXPECT_TRUE(still && !*still) << "the supervisor ended during the soak"
                                << (still ? std::string() : ": " + still.error().text());
  (void)supervisor->kill(SIGKILL);
  (void)supervisor->wait_for(10s);
  const double seconds = samples.back().at_s;
  // The closing sample may catch the supervisor with one client's connection still in hand.
  report_and_check("supervisor pipe", samples, tally,
                   "clients " + std::to_string(kClients) + ", " +
                       std::to_string(static_cast<int>(static_cast<double>(tally.answered) / seconds)) +
                       " answers/s, slowest exchange " + std::to_string(slowest_ms.load()) + " ms",
                   1);
}

}  // namespace
}  // namespace quelby::soak
