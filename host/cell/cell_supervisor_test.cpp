#include "host/cell/cell_supervisor.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "host/cell/supervisor_for_tests.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/look_limits.hpp"
#include "testing/scoped_signal_handler.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using records::CellSupervisorConfig;

const std::string kRevision(40, 'a');

class RuntimeResolution : public records::test_support::CellHomeTest {
 protected:
  fs::path runtimes() const { return cells_root() / "runtimes"; }
  void install(const std::string& release, const std::string& manifest) {
    fs::create_directories(runtimes() / release);
    std::ofstream(runtimes() / release / "quelby-cell-runtime.json") << manifest;
  }
  static std::string manifest(const std::string& release, const std::string& role = "cell") {
    return R"({"role":")" + role + R"(","release":")" + release + R"(","coordinator_revision":")" + kRevision +
           R"(","coordinator_schema_version":"s1"})";
  }
  static CellSupervisorConfig config(const std::string& release) {
    CellSupervisorConfig c;
    c.runtime_release = release;
    c.coordinator_revision = kRevision;
    c.coordinator_schema_version = "s1";
    return c;
  }
};

TEST_F(RuntimeResolution, QualifiedAndRefusedFolders) {
  install("cell-1.0", manifest("cell-1.0"));
  auto good = resolve_cell_runtime(config("cell-1.0"), false);
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(good->folder, fs::canonical(runtimes() / "cell-1.0"));
  EXPECT_EQ(good->runtime.release, "cell-1.0");

  install("cell-cap", manifest("cell-cap", "Cell"));
  install("cell_under", manifest("cell_under"));
  install("cell-other", manifest("cell-else"));
  fs::create_directories(cells_root() / "elsewhere");
  std::ofstream(cells_root() / "elsewhere" / "quelby-cell-runtime.json") << manifest("cell-link");
  fs::create_directory_symlink(cells_root() / "elsewhere", runtimes() / "cell-link");
  for (const std::string& release : std::vector<std::string>{"cell-cap", "cell_under", "cell-other", "cell-link", "cell-../x"}) {
    auto refused = resolve_cell_runtime(config(release), false);
    ASSERT_FALSE(refused) << release;
    EXPECT_EQ(refused.error().code, "native.cell_supervisor.runtime_not_qualified") << release;
  }
  auto missing = resolve_cell_runtime(config("cell-missing"), false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("resolve " + (runtimes() / "cell-missing").string() + ": "))
      << missing.error().text;
}

TEST_F(RuntimeResolution, TheFallbackExistsOnlyDuringATrial) {
  install("cell-0.9", manifest("cell-0.9"));
  auto c = config("cell-1.0");
  c.fallback_runtime_release = "cell-0.9";
  c.fallback_coordinator_revision = kRevision;
  c.fallback_coordinator_schema_version = "s1";
  auto outside = resolve_cell_runtime(c, true);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, "no fallback runtime outside a runtime switch trial");
  c.switch_deadline = 1;
  auto inside = resolve_cell_runtime(c, true);
  ASSERT_TRUE(inside) << inside.error().text;
  EXPECT_EQ(inside->runtime.release, "cell-0.9");
  c.runtime_min_release_level = 5;
  EXPECT_FALSE(qualified_fallback_runtime(c));
  c.fallback_release_level = 5;
  c.disk_min_release_level = 6;
  EXPECT_FALSE(qualified_fallback_runtime(c));
  c.fallback_release_level = 6;
  EXPECT_TRUE(qualified_fallback_runtime(c));
}

TEST(SupervisorRules, GateLengthAndPath) {
  CellSupervisorConfig c;
  EXPECT_EQ(gate_length(c, 1000), std::chrono::seconds(60));
  c.switch_deadline = 900;
  EXPECT_EQ(gate_length(c, 1000), std::chrono::seconds(60));
  c.switch_deadline = 1000 + 3600;
  EXPECT_EQ(gate_length(c, 1000), std::chrono::seconds(300));
  c.switch_deadline = 1000 + 120;
  EXPECT_EQ(gate_length(c, 1000), std::chrono::seconds(120));

  struct Case {
    std::string mode;
    bool sessions, tunnels;
    std::string path;
  };
  for (const Case& k : {Case{"target", false, false, "/healthz"}, Case{"target", true, false, "/readyz"},
                        Case{"target", false, true, "/readyz"}, Case{"source", false, false, "/readyz"},
                        Case{"off", true, true, "/readyz"}}) {
    c.migration_mode = k.mode;
    c.accept_new_sessions = k.sessions;
    c.accept_agent_tunnels = k.tunnels;
    EXPECT_EQ(gate_path(c), k.path) << k.mode << k.sessions << k.tunnels;
  }
}

TEST(SupervisorRules, MigrationModeStartsFromAFreshFileOfTheSameCell) {
  CellSupervisorConfig adopted;
  adopted.cell_id = "cell_a";
  adopted.generation = 2;
  adopted.relay_url = "old";
  CellSupervisorConfig fresh = adopted;
  fresh.relay_url = "new";
  EXPECT_EQ(apply_migration_mode(adopted, fresh, false, "source").relay_url, "new");
  fresh.generation = 3;
  auto other = apply_migration_mode(adopted, fresh, true, "off");
  EXPECT_EQ(other.relay_url, "old");
  EXPECT_EQ(other.generation, 2u);
  EXPECT_TRUE(other.accept_new_sessions && other.accept_agent_tunnels);
  EXPECT_EQ(apply_migration_mode(adopted, std::nullopt, false, "target").migration_mode, "target");
}

// A server that answers every connection with fixed bytes.
class FixedAnswer {
 public:
  // `before_answer` runs once the request was read, before the answer goes out (given the client).
  explicit FixedAnswer(std::string answer, std::function<void(int client)> before_answer = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, answer, before_answer] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[512];
        (void)::recv(client, buffer, sizeof buffer, 0);
        if (before_answer) before_answer(client);
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~FixedAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(SupervisorRules, AProbePassesOnlyOnAStatusLineWith200) {
  const quelby::testing::LookLimitScope wide_looks;
  struct Case {
    std::string answer;
    bool healthy;
  };
  for (const Case& k : {Case{"HTTP/1.1 200 OK\r\n\r\n", true}, Case{"HTTP/1.0 200", true},
                        Case{"HTTP/1.1 204 No Content\r\n\r\n", false}, Case{"HTTP/2 200 OK\r\n\r\n", false},
                        Case{"HTTP/1.1 20", false}}) {
    FixedAnswer server(k.answer);
    CellSupervisorConfig c;
    c.bind_host = "127.0.0.1";
    c.bind_port = server.port();
    EXPECT_EQ(probe_cell_endpoint(c, "/readyz", nullptr, test_support::wide_probe_limits()), k.healthy) << k.answer;
  }
  CellSupervisorConfig named;
  named.bind_host = "localhost";
  named.bind_port = 1;
  EXPECT_FALSE(probe_cell_endpoint(named, "/readyz"));
}

// A probe's limits at their edges: none (0) or less ends the probe at once, passing a runtime at
// most on what its answer already brought; one wider than the clock can count from now waits as
// long as it takes, never wrapping to a deadline in the past that fails a runtime answering at once.
TEST(SupervisorRules, AProbesLimitsAtTheirEdgesNeverWrapToThePastNorWaitWithoutEnd) {
  const quelby::testing::LookLimitScope wide_looks;
  using std::chrono::milliseconds;
  const auto widest = milliseconds::max();
  const auto wide = test_support::wide_probe_limits().io;
  FixedAnswer answering("HTTP/1.1 200 OK\r\n\r\n");
  // A listener that takes connections (the kernel completes them) and never reads nor answers.
  platform::FileHandle silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  struct Case {
    const char* what;
    ProbeLimits limits;
  };
  const Case ending[] = {{"no limits", {milliseconds(0), milliseconds(0)}},
                         {"limits below none", {milliseconds(-5), milliseconds(-5)}},
                         {"no time to answer", {wide, milliseconds(0)}},
                         {"less than none to answer", {wide, milliseconds(-1)}},
                         {"the widest connect, no time to answer", {widest, milliseconds(0)}}};
  for (const Case& k : ending) {
    SCOPED_TRACE(k.what);
    CellSupervisorConfig c;
    c.bind_host = "127.0.0.1";
    c.bind_port = ntohs(address.sin_port);
    EXPECT_FALSE(probe_cell_endpoint(c, "/readyz", nullptr, k.limits)) << "a listener that never answered passed";
    c.bind_port = answering.port();
    (void)probe_cell_endpoint(c, "/readyz", nullptr, k.limits);
  }
  const Case widest_cases[] = {{"the widest limits", {widest, widest}},
                               {"the widest time to answer", {wide, widest}},
                               {"a century to answer", {wide, std::chrono::duration_cast<milliseconds>(std::chrono::years(100))}},
                               {"three centuries to answer", {wide, std::chrono::duration_cast<milliseconds>(std::chrono::years(300))}}};
  for (const Case& k : widest_cases) {
    SCOPED_TRACE(k.what);
    CellSupervisorConfig c;
    c.bind_host = "127.0.0.1";
    c.bind_port = answering.port();
    EXPECT_TRUE(probe_cell_endpoint(c, "/readyz", nullptr, k.limits)) << "a runtime answering at once failed its probe";
  }
}

// A signal the process takes (the end of the program, say) may land on the thread that probes: a wait
// it interrupts is waited again for what is left of it, never taken for a runtime that did not answer.
std::atomic<bool> probe_interrupted{false};
void note_the_interruption(int) { probe_interrupted = true; }

TEST(SupervisorRules, AProbeInterruptedByASignalWaitsOnForItsAnswer) {
  const quelby::testing::LookLimitScope wide_looks;
  // SA_RESTART as the program's own handlers: still, a wait with a limit is not restarted.
  const quelby::testing::ScopedSignalHandler handler(SIGUSR2, note_the_interruption, SA_RESTART);
  ASSERT_TRUE(handler.installed());
  std::atomic<pid_t> prober{0};
  pthread_t prober_thread{};
  // Waiting for the answer: in a receive, or in a poll for one.
  auto in_recv = [&] {
    std::ifstream syscall("/proc/self/task/" + std::to_string(prober.load()) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_recvfrom || number == SYS_poll || number == SYS_ppoll;
  };
  FixedAnswer server("HTTP/1.1 200 OK\r\n\r\n", [&](int) {
    // Interrupted while it waits for the answer, with nothing to read yet.
    if (!quelby::testing::eventually(in_recv)) return;
    probe_interrupted = false;
    ::pthread_kill(prober_thread, SIGUSR2);
    (void)quelby::testing::eventually([] { return probe_interrupted.load(); });
  });
  CellSupervisorConfig c;
  c.bind_host = "127.0.0.1";
  c.bind_port = server.port();
  std::promise<void> started;
  bool healthy = false;
  std::thread probing([&] {
    prober_thread = ::pthread_self();
    prober = static_cast<pid_t>(::syscall(SYS_gettid));
    started.set_value();
    healthy = probe_cell_endpoint(c, "/readyz", nullptr, test_support::wide_probe_limits());
  });
  auto probe_started = started.get_future();
  EXPECT_TRUE(quelby::testing::future_ready_within(probe_started, "the probing thread to start"));
  probing.join();
  EXPECT_TRUE(probe_interrupted) << "the probe was not interrupted";
  EXPECT_TRUE(healthy) << "an interrupted wait was taken for a runtime that did not answer";
}

// A runtime whose server writes its status line in pieces is healthy: the probe reads on until the
// status is there (within its limit) rather than judging the first piece it received.
TEST(SupervisorRules, AStatusLineThatComesInPiecesIsReadWhole) {
  const quelby::testing::LookLimitScope wide_looks;
  std::atomic<pid_t> prober{0};
  std::atomic<bool> probed{false};
  // Whether the probe's socket (the client's end, at `client_port`) holds bytes nobody read yet.
  auto unread_at = [](std::uint16_t client_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char local[64];
    char queues[64];
    while (std::getline(table, line)) {
      if (std::sscanf(line.c_str(), "%*s %63s %*s %*s %63s", local, queues) != 2) continue;
      const std::string at(local);
      if (std::stoul(at.substr(at.find(':') + 1), nullptr, 16) != client_port) continue;
      const std::string q(queues);
      return std::stoul(q.substr(q.find(':') + 1), nullptr, 16) != 0;
    }
    return false;
  };
  auto waiting = [&] {
    std::ifstream syscall("/proc/self/task/" + std::to_string(prober.load()) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_poll || number == SYS_ppoll || number == SYS_recvfrom;
  };
  FixedAnswer server("200 OK\r\n\r\n", [&](int client) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &size);
    (void)::send(client, "HTTP/1.1 ", 9, MSG_NOSIGNAL);
    // The rest once the probe took the first piece and waits again (or gave up on it).
    (void)quelby::testing::eventually([&] { return probed || (!unread_at(ntohs(peer.sin_port)) && waiting()); });
  });
  CellSupervisorConfig c;
  c.bind_host = "127.0.0.1";
  c.bind_port = server.port();
  bool healthy = false;
  std::thread probing([&] {
    prober = static_cast<pid_t>(::syscall(SYS_gettid));
    healthy = probe_cell_endpoint(c, "/readyz", nullptr, test_support::wide_probe_limits());
    probed = true;
  });
  probing.join();
  EXPECT_TRUE(healthy) << "the first piece of a status line was taken for the answer";
}

// Only the runtime's own listener answers for it: one of this account that a process outside the
// runtime's job holds (the voice bundle, which may take the port while the runtime restarts)
// makes no probe of the runtime pass, and one of another account makes no probe pass at all.
TEST(SupervisorRules, AProbeCountsOnlyTheListenerOfTheRuntimesJob) {
  const quelby::testing::LookLimitScope wide_looks;
  FixedAnswer server("HTTP/1.1 200 OK\r\n\r\n");
  CellSupervisorConfig c;
  c.bind_host = "127.0.0.1";
  c.bind_port = server.port();
  platform::Job runtime;
  platform::Job bundle;
  auto holder = quelby::testing::start_sleeper_in_job(runtime, server.fd());
  auto other = quelby::testing::start_sleeper_in_job(bundle, -1);
  ASSERT_TRUE(holder && other);
  EXPECT_TRUE(probe_cell_endpoint(c, "/readyz", &runtime, test_support::wide_probe_limits()));
  EXPECT_FALSE(probe_cell_endpoint(c, "/readyz", &bundle, test_support::wide_probe_limits()));
  EXPECT_TRUE(probe_cell_endpoint(c, "/readyz", nullptr, test_support::wide_probe_limits()));

  auto foreign = testing::ForeignListener::start(testing::foreign_test_uid, 0, "HTTP/1.1 200 OK\r\n\r\n");
  if (!foreign) GTEST_SKIP() << "needs root to listen as another account";
  c.bind_port = foreign->port();
  EXPECT_FALSE(probe_cell_endpoint(c, "/readyz", nullptr, test_support::wide_probe_limits()));
  EXPECT_FALSE(probe_cell_endpoint(c, "/readyz", &runtime, test_support::wide_probe_limits()));
}

}  // namespace
}  // namespace quelby::cell
