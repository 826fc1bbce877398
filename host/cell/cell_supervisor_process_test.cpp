// The supervisor as the program runs it (`Quelby Host --cell-supervisor <config>`), against the
// stand-in Cell runtime: the health gate, restarts, the fallback of a runtime switch trial, the
// pipe's answers and the end of the Cell with its supervisor.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/kills_at_exit.hpp"
#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/foundation/signals.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/cell_supervisor_status.hpp"
#include "platform/process.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::CellSupervisorConfig;
using records::CellSupervisorStatus;
using test_support::kRevisionA;
using test_support::kRevisionB;
using test_support::slurp;

// Ends the supervisor process (and with it the Cell) when the test is done.
struct RunningSupervisor {
  platform::Process process;
  ~RunningSupervisor() {
    if (process.pid() > 0) {
      (void)process.kill(SIGKILL);
      (void)process.wait_for(quelby::testing::eventually_limit);
    }
  }
};

class SupervisorProcessTest : public test_support::StandInCellTest {
 protected:
  RunningSupervisor start_supervisor(const fs::path& output) {
    platform::ProcessOptions options;
    options.program = QUELBY_HOST_PROGRAM;
    options.args = {"--cell-supervisor", (cells_root() / "supervisor.json").string()};
    options.stdout_target = platform::StdioTarget::file(output);
    options.stderr_target = platform::StdioTarget::file(output);
    auto process = platform::start_process(options);
    EXPECT_TRUE(process) << process.error().text();
    return RunningSupervisor{process ? std::move(*process) : platform::Process{}};
  }

  // The supervisor on the base configuration, its Cell the stand-in runtime "cell-1.0" doing `behaviour`.
  RunningSupervisor start_on_the_base_config(const std::string& behaviour, const fs::path& output) {
    install_runtime("cell-1.0", kRevisionA, behaviour);
    prepare(base_config());
    return start_supervisor(output);
  }

};

std::string raw_exchange(const std::string& request) {
  auto name = supervisor_pipe_name();
  auto connection = platform::connect_pipe(*name, quelby::testing::eventually_limit);
  if (!connection) return "no connection: " + connection.error().text();
  (void)connection->set_timeouts(quelby::testing::eventually_limit, quelby::testing::eventually_limit);
  (void)connection->write_all(request);
  connection->shutdown_write();
  auto answer = connection->read_to_end(1 << 20);
  return answer ? *answer : "read failed";
}

TEST_F(SupervisorProcessTest, GateRestartsAndTheExactPipeAnswers) {
  const fs::path output = root() / "supervisor.out";
  auto supervisor = start_on_the_base_config("ready-after-ms 400\n", output);

  // Gate, then ready.
  auto ready = wait_status([](const auto& s) { return s.state == "ready"; });
  ASSERT_TRUE(ready) << slurp(output);
  EXPECT_TRUE(ready->ready);
  ASSERT_TRUE(ready->child_pid);
  EXPECT_EQ(ready->consecutive_failures, 0u);
  EXPECT_EQ(ready->runtime_release, "cell-1.0");
  EXPECT_EQ(ready->cell_id, "cell_stand1");
  EXPECT_EQ(ready->runtime_path, fs::canonical(cells_root() / "runtimes" / "cell-1.0").string());
  const std::string env = cell_env();
  EXPECT_NE(env.find("CELL_MANAGEMENT_TOKEN=" + std::string(40, 't')), std::string::npos);
  EXPECT_NE(env.find("CELL_MIGRATION_MODE=off"), std::string::npos);
  EXPECT_EQ(env.find("QUELBY_MACHINE_ROOT"), std::string::npos);
  // The secrets reach the child's environment and nothing else.
  EXPECT_EQ(slurp(output).find(std::string(40, 't')), std::string::npos);
  EXPECT_EQ(slurp(cells_root() / "supervisor-status.json").find(std::string(40, 't')), std::string::npos);

  // The exact bytes of status and health answers.
  {
    auto status = supervisor_request("GET", "/status", test_support::wide_client_limits());
    ASSERT_TRUE(status) << status.error().text;
    const std::string body = records::serialize_cell_supervisor_status(*status);
    EXPECT_EQ(raw_exchange("GET /status HTTP/1.0\r\nHost: localhost\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(raw_exchange("GET /healthz HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 200 OK\r\n"));
    for (const std::string& bad : std::vector<std::string>{"get /status HTTP/1.0\r\n\r\n", "GET /status/ HTTP/1.0\r\n\r\n",
                                  "GET /status?x=1 HTTP/1.0\r\n\r\n", "GET\r\n\r\n", "POST /status HTTP/1.0\r\n\r\n"}) {
      std::string answer = raw_exchange(bad);
      EXPECT_TRUE(answer.starts_with("HTTP/1.0 400 Bad Request\r\nContent-Type: application/json\r\n")) << bad;
      EXPECT_NE(answer.find("\r\n\r\n{\"schema\":1,"), std::string::npos) << answer;
    }
  }

  // Drain, target and activate rewrite the configuration and restart the Cell with the new mode.
  struct ModeCase {
    std::string path;
    std::string mode;
    bool accept;
  };
  for (const ModeCase& c : {ModeCase{"/drain", "source", false}, ModeCase{"/target", "target", false},
                            ModeCase{"/activate", "off", true}}) {
    auto answered = supervisor_request("POST", c.path, test_support::wide_client_limits());
    ASSERT_TRUE(answered) << c.path << ": " << answered.error().text;
    EXPECT_EQ(answered->state, "restarting") << c.path;
    EXPECT_FALSE(answered->child_pid);
    auto stored = load_cell_supervisor_config();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->migration_mode, c.mode);
    EXPECT_EQ(stored->accept_new_sessions, c.accept);
    ASSERT_TRUE(wait_status([](const auto& s) { return s.state == "ready"; })) << c.path;
    const std::string flag = c.accept ? "true" : "false";
    EXPECT_NE(cell_env().find("CELL_MIGRATION_MODE=" + c.mode + "\n"), std::string::npos) << c.path;
    EXPECT_NE(cell_env().find("CELL_ACCEPT_NEW_SESSIONS=" + flag), std::string::npos) << c.path;
  }

  // A reload naming the same runtime keeps the child; /restart replaces it.
  auto before = supervisor_request("GET", "/status", test_support::wide_client_limits());
  ASSERT_TRUE(before);
  auto reloaded = supervisor_request("POST", "/reload", test_support::wide_client_limits());
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  EXPECT_EQ(reloaded->state, "ready");
  EXPECT_EQ(reloaded->child_pid, before->child_pid);

  // The new start stays inside its gate until the test lets it out, however slow the machine.
  set_runtime_behaviour("cell-1.0", "not-ready\n");
  auto restarted = supervisor_request("POST", "/restart", test_support::wide_client_limits());
  ASSERT_TRUE(restarted) << restarted.error().text;
  EXPECT_EQ(restarted->state, "restarting");
  EXPECT_FALSE(restarted->child_pid);
  // The next request meets the new start inside its gate, where health answers 503.
  auto in_gate = supervisor_request("GET", "/healthz", test_support::wide_client_limits());
  ASSERT_FALSE(in_gate);
  EXPECT_EQ(in_gate.error().code, "native.cell_supervisor.rejected");
  EXPECT_EQ(in_gate.error().text, "Vizavuru Dizo supervisor rejected GET /healthz");
  // The old Cell ended before /restart was answered, so only the new one takes the command.
  set_runtime_behaviour("cell-1.0", "ready-after-ms 400\n");
  command_cell("ready");
  auto again = wait_status([&](const auto& s) { return s.state == "ready" && s.child_pid != before->child_pid; });
  ASSERT_TRUE(again);

  // Exit 75 is a supervised restart: no failure counted, the next start comes at once.
  command_cell("exit 75");
  auto supervised = wait_status([](const auto& s) { return s.state == "restarting"; });
  ASSERT_TRUE(supervised);
  EXPECT_EQ(supervised->detail_code, "native.cell_supervisor.supervised_restart");
  EXPECT_EQ(supervised->consecutive_failures, 0u);
  ASSERT_TRUE(wait_status([&](const auto& s) { return s.state == "ready" && s.child_pid != again->child_pid; }));

  // Any other exit counts a failure and waits before the next start.
  command_cell("exit 3");
  auto crashed = wait_status([](const auto& s) { return s.state == "restarting"; });
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->detail_code, "native.cell_supervisor.unexpected_exit");
  EXPECT_EQ(crashed->consecutive_failures, 1u);
  auto recovered = wait_status([](const auto& s) { return s.state == "ready"; });
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->consecutive_failures, 0u);

  // A mode change through the client waits until the restarted Cell is ready again.
  auto converged = change_supervisor_mode("/activate", platform::default_clock(), test_support::wide_client_limits());
  ASSERT_TRUE(converged) << converged.error().text;
  EXPECT_TRUE(converged->ready);
  EXPECT_EQ(converged->state, "ready");

  // A second supervisor of the same account stops at the pipe and leaves the first alone.
  const fs::path second_output = root() / "second.out";
  auto second = start_supervisor(second_output);
  auto ended = second.process.wait_for(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->exit_code(), 1);
  EXPECT_NE(slurp(second_output).find("Vizavuru Dizo supervisor failed: serve the Vizavuru Dizo supervisor pipe: "),
            std::string::npos)
      << slurp(second_output);
  EXPECT_TRUE(supervisor_request("GET", "/status", test_support::wide_client_limits()));
}

TEST_F(SupervisorProcessTest, ThreeFailuresOfATrialRollBackToThePreviousRuntime) {
  const auto config = install_trial(std::chrono::system_clock::now(), "not-ready\nexit-after-ms 300 1\n");
  prepare(config);
  {
    auto stored = load_cell_supervisor_config();
    ASSERT_TRUE(stored);
    auto fallback = resolve_cell_runtime(*stored, true);
    ASSERT_TRUE(fallback) << fallback.error().text;
  }
  const fs::path output = root() / "supervisor.out";
  auto supervisor = start_supervisor(output);

  auto rolled_back = wait_status([](const auto& s) { return s.state == "rolled_back"; }, 60s);
  ASSERT_TRUE(rolled_back) << slurp(output) << slurp(cells_root() / "supervisor-status.json") << slurp(cells_root() / "logs" / "k2k-cell.log");
  EXPECT_TRUE(rolled_back->ready);
  EXPECT_TRUE(rolled_back->using_previous_runtime);
  EXPECT_EQ(rolled_back->consecutive_failures, 0u);
  EXPECT_EQ(rolled_back->detail_code, "native.cell_supervisor.rolled_back");
  // The status keeps the configured release; the Cell runs the fallback.
  EXPECT_EQ(rolled_back->runtime_release, "cell-2.0");
  EXPECT_EQ(rolled_back->runtime_path, fs::canonical(cells_root() / "runtimes" / "cell-1.0").string());
  EXPECT_NE(cell_env().find("CELL_RUNTIME_RELEASE=cell-1.0\n"), std::string::npos);
  const std::string log = slurp(cells_root() / "logs" / "k2k-cell.log");
  std::size_t new_starts = 0;
  for (std::size_t at = log.find("release=cell-2.0"); at != std::string::npos; at = log.find("release=cell-2.0", at + 1))
    ++new_starts;
  EXPECT_EQ(new_starts, 3u) << log;

  // A rewrite for another generation is refused and changes nothing.
  auto other = config;
  other.generation = config.generation + 1;
  ASSERT_TRUE(write_cell_supervisor_config(other));
  auto refused = supervisor_request("POST", "/reload", test_support::wide_client_limits());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "native.cell_supervisor.rejected");
  auto unchanged = supervisor_request("GET", "/status", test_support::wide_client_limits());
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->updated_at, rolled_back->updated_at);
  EXPECT_EQ(unchanged->state, "rolled_back");

  // The trial ends on the earlier release: the reload restarts the Cell off the fallback.
  auto settled = config;
  settled.runtime_release = "cell-1.0";
  settled.coordinator_revision = kRevisionA;
  settled.fallback_runtime_release.clear();
  settled.fallback_coordinator_revision.clear();
  settled.fallback_coordinator_schema_version.clear();
  settled.switch_deadline.reset();
  ASSERT_TRUE(write_cell_supervisor_config(settled));
  auto reloaded = supervisor_request("POST", "/reload", test_support::wide_client_limits());
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  EXPECT_EQ(reloaded->state, "restarting");
  EXPECT_FALSE(reloaded->using_previous_runtime);
  EXPECT_FALSE(reloaded->child_pid);
  EXPECT_EQ(reloaded->runtime_release, "cell-1.0");
  auto serving = wait_status([](const auto& s) { return s.state == "ready"; });
  ASSERT_TRUE(serving);
  EXPECT_FALSE(serving->using_previous_runtime);
}

// How often `words` stand in `text`.
std::size_t times_in(const std::string& text, const std::string& words) {
  std::size_t times = 0;
  for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + words.size())) ++times;
  return times;
}

// A runtime that kills its keeper and then ends, inside its gate and once it serves: how it ended
// cannot be learnt, and the supervisor's log says so in the wait's own words each time, beside the
// failed gate and the unexpected end the status tells.
TEST_F(SupervisorProcessTest, AnEndThatCouldNotBeLearntIsLoggedInItsOwnWords) {
  const fs::path output = root() / "supervisor.out";
  const std::string unlearnt = "Vizavuru Dizo ended: the end of process ";
  auto supervisor = start_on_the_base_config("not-ready\n", output);
  ASSERT_TRUE(wait_status([](const auto& s) { return s.state == "starting" && s.child_pid; })) << slurp(output);
  // The next start serves, once the failed gate's pause is over.
  set_runtime_behaviour("cell-1.0", "");
  command_cell("lose-keeper 0");
  auto failed = wait_status([](const auto& s) { return s.state == "error"; });
  ASSERT_TRUE(failed) << slurp(output);
  EXPECT_EQ(failed->detail_code, "native.cell_supervisor.start_unhealthy");
  EXPECT_TRUE(quelby::testing::eventually([&] { return times_in(slurp(output), unlearnt) == 1; })) << slurp(output);
  EXPECT_NE(slurp(output).find("could not be learnt: "), std::string::npos) << slurp(output);

  auto ready = wait_status([](const auto& s) { return s.state == "ready"; });
  ASSERT_TRUE(ready && ready->child_pid) << slurp(output);
  command_cell("lose-keeper 0");
  auto restarting = wait_status([](const auto& s) { return s.state == "restarting"; });
  ASSERT_TRUE(restarting) << slurp(output);
  EXPECT_EQ(restarting->detail_code, "native.cell_supervisor.unexpected_exit");
  EXPECT_TRUE(quelby::testing::eventually([&] { return times_in(slurp(output), unlearnt) == 2; })) << slurp(output);
}

TEST_F(SupervisorProcessTest, AKilledSupervisorTakesTheCellDownWithIt) {
  auto supervisor = start_on_the_base_config("", root() / "supervisor.out");
  auto ready = wait_status([](const auto& s) { return s.state == "ready"; });
  ASSERT_TRUE(ready && ready->child_pid);
  // Seen while the supervisor that starts it runs: once it was killed, the Cell's number may come
  // round to another process, which must not read as the Cell running on.
  const auto cell = quelby::testing::SeenProcess::seen(static_cast<pid_t>(*ready->child_pid));
  ASSERT_TRUE(cell.was_seen()) << "the Cell the status names does not run";

  ASSERT_TRUE(supervisor.process.kill(SIGKILL));
  ASSERT_TRUE(supervisor.process.wait_for(60s));
  EXPECT_TRUE(quelby::testing::eventually([&] { return cell.ended(); })) << "the Cell " << cell.pid << " runs on";
}

// A termination signal (the service stopping the supervisor, the machine shutting down) ends the
// supervisor with what it recorded in its signals file, and the Cell with it.
TEST_F(SupervisorProcessTest, ATerminationSignalEndsTheSupervisorWithItsSignalsWritten) {
  const fs::path output = root() / "supervisor.out";
  auto supervisor = start_on_the_base_config("", output);
  auto ready = wait_status([](const auto& s) { return s.state == "ready"; });
  ASSERT_TRUE(ready && ready->child_pid) << slurp(output);
  // An unexpected exit of the Cell is recorded before its status says so.
  command_cell("exit 3");
  ASSERT_TRUE(wait_status([](const auto& s) { return s.consecutive_failures == 1; })) << slurp(output);
  auto cell = wait_status([](const auto& s) { return s.state == "ready"; });
  ASSERT_TRUE(cell && cell->child_pid) << slurp(output);
  const auto cell_process = quelby::testing::SeenProcess::seen(static_cast<pid_t>(*cell->child_pid));
  ASSERT_TRUE(cell_process.was_seen()) << "the Cell the status names does not run: " << slurp(output);

  ASSERT_TRUE(supervisor.process.kill(SIGTERM));
  auto ended = supervisor.process.wait_for(60s);
  ASSERT_TRUE(ended && *ended) << slurp(output);
  EXPECT_EQ((*ended)->signal, SIGTERM) << slurp(output);
  const auto text = foundation::read_signal_file(
      foundation::signals_file_path(*foundation::data_home_dir(), foundation::SignalComponent::cell_supervisor));
  ASSERT_TRUE(text) << "no signals file after the signal: " << slurp(output);
  auto spool = foundation::read_spool(*text);
  ASSERT_TRUE(spool) << spool.error();
  std::uint64_t restarts = 0;
  for (const auto& group : spool->groups)
    if (group.code == "cell_supervisor.cell.restarting") restarts += group.count;
  EXPECT_EQ(restarts, 1u) << *text;
  EXPECT_TRUE(quelby::testing::eventually([&] { return cell_process.ended(); })) << "the Cell " << cell_process.pid
                                                                                 << " runs on";
}

// The program's supervisor sends its signals from its own process: without a host key of the
// owner's, through the host daemon's pipe (a fake daemon here), and what the daemon forwarded
// leaves its signals file.
TEST_F(SupervisorProcessTest, TheProgramsSupervisorSendsItsSignalsThroughTheHostDaemon) {
  auto daemon = quelby::testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  (*daemon)->set_answer(quelby::testing::http_answer(200, R"({"forwarded":true,"status":200})"));
  const std::string code = "cell_supervisor.process.exit_failed";
  test_support::store_unsent_fatal_signal(code);
  const auto stored = [&] { return test_support::stored_signal_count(code); };
  const fs::path output = root() / "supervisor.out";
  auto supervisor = start_on_the_base_config("", output);
  ASSERT_TRUE(quelby::testing::eventually([&] {
    for (const auto& request : (*daemon)->requests())
      if (request.method == "POST" && request.path == "/signals" && request.body.find(code) != std::string::npos)
        return true;
    return false;
  })) << "the supervisor never sent its signals to the host daemon: " << slurp(output);
  EXPECT_TRUE(quelby::testing::eventually([&] { return stored() == 0u; }))
      << "the forwarded signal is still in the supervisor's signals file";
  ASSERT_TRUE(supervisor.process.kill(SIGTERM));
  (void)supervisor.process.wait_for(60s);
  EXPECT_EQ(stored(), 0u) << "the forwarded signal came back at the end";
}

}  // namespace
}  // namespace quelby::cell
