// Soak: the host service's supervision keeping a host daemon that crashes every few seconds.
// The supervision (the service's own code) runs in a child process of its own, the process under
// test, with a clock that runs twenty times faster than the wall clock, so the back-off climbs and
// starts over as it would over hours. The fake daemon serves its pipe until this program ends it
// with SIGSEGV, 0.5–4 s (10–80 s of the service's clock) after it started. A client asks the
// daemon's health over its pipe all the while: answered while a daemon serves, refused cleanly
// (no pipe, nobody serving, the peer gone) while it is down.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "bench/soak/soak.hpp"
#include "host/clients/daemon.hpp"
#include "host/service/daemon_release.hpp"
#include "host/service/host_service.hpp"
#include "host/service/service_for_tests.hpp"
#include "platform/pipe.hpp"

namespace quelby::soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kDilation = 20;

// The service's clock, sped up: its time passes kDilation times faster, and its sleeps are as
// much shorter.
class DilatedClock final : public platform::Clock {
 public:
  SteadyTime now_steady() const override { return origin_ + (std::chrono::steady_clock::now() - origin_) * kDilation; }
  SystemTime now_system() const override { return std::chrono::system_clock::now(); }

 protected:
  bool do_sleep_for(Duration duration, std::stop_token stop) override {
    const auto until = std::chrono::steady_clock::now() + duration / kDilation;
    while (std::chrono::steady_clock::now() < until) {
      if (stop.stop_requested()) return false;
      std::this_thread::sleep_for(std::min<Duration>(until - std::chrono::steady_clock::now(), 10ms));
    }
    return true;
  }

 private:
  SteadyTime origin_ = std::chrono::steady_clock::now();
};

// The child: supervises until the parent closes `control`; each daemon's pid goes to `pids`.
[[noreturn]] void run_service(const service::HostPaths& paths, const fs::path& log_path, int control, int pids) {
  std::stop_source stop;
  std::thread watcher([&] {
    char byte;
    while (::read(control, &byte, 1) > 0) {
    }
    stop.request_stop();
  });
  DilatedClock clock;
  service::SupervisionContext context;
  context.paths = paths;
  context.log = std::fopen(log_path.c_str(), "a");
  context.clock = &clock;
  context.stop = stop.get_token();
  context.on_daemon_started = [pids](pid_t pid) { (void)!::write(pids, &pid, sizeof pid); };
  auto exit = service::supervise_host_daemon(context);
  std::fflush(context.log);
  // A supervision that ends by itself is a failure of the soak: the parent sees the exit code.
  const int code = stop.stop_requested() ? 0 : 10 + static_cast<int>(exit.code % 100);
  stop.request_stop();
  watcher.detach();
  ::_exit(code);
}

void ask_health(Tally& tally) {
  auto connection = platform::connect_pipe(clients::daemon_pipe_name, 2000ms);
  if (!connection) {
    const auto code = connection.error().code;
    if (code == 2 || code == 10061 || code == 231) ++tally.refused;
    else tally.fail("connect: " + connection.error().text());
    return;
  }
  (void)connection->set_timeouts(5000ms, 5000ms);
  if (!connection->write_all("GET /healthz HTTP/1.0\r\n\r\n")) {
    ++tally.refused;  // the daemon went away between the connection and the request
    return;
  }
  auto answer = connection->read_to_end(1 << 16);
  if (!answer) {
    if (answer.error().code == 109) ++tally.refused;
    else tally.fail("read: " + answer.error().text());
  } else if (answer->empty()) {
    ++tally.refused;  // ended by its crash before it answered
  } else if (answer->starts_with("HTTP/1.0 200 OK\r\n") && answer->ends_with(R"("update_needed":"no"})")) {
    ++tally.answered;
  } else {
    tally.fail("a broken answer: " + answer->substr(0, 80));
  }
}

class ServiceSupervisionSoak : public service::test::InstalledHostTest {};

TEST_F(ServiceSupervisionSoak, ADaemonCrashingEveryFewSeconds) {
  ASSERT_TRUE(service::prepare_state_folders(paths_));
  const auto release = service::new_release_dir(paths_.install_dir / "daemon", "rel-1");
  service::test::place_program(QUELBY_FAKE_DAEMON_PROGRAM, service::release_python_path(release));
  ASSERT_TRUE(service::write_release_pointer(paths_.install_dir / "daemon", "current", "rel-1"));
  service::test::write_text(release / "source" / "fake-daemon-script", "serve\n");

  int control[2], pids[2];
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(control[1]);
    ::close(pids[0]);
    run_service(paths_, root() / "supervision.log", control[0], pids[1]);
  }
  ::close(control[0]);
  ::close(pids[1]);

  const auto start = Clock::now();
  const auto deadline = start + options().duration;
  Tally tally;
  std::atomic<bool> done{false};
  std::atomic<int> crashes{0}, starts{0};
  Sampler sampler(child);
  std::thread client([&] {
    while (!done) {
      ask_health(tally);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::mt19937 random(53);
  std::uniform_int_distribution<int> lifetime_ms(500, 4000);
  bool service_ended = false;
  while (Clock::now() < deadline) {
    pollfd waiting{pids[0], POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 1000);
    if (ready == 0) continue;
    pid_t daemon = 0;
    if (ready < 0 || ::read(pids[0], &daemon, sizeof daemon) != sizeof daemon) {
      service_ended = true;
      break;
    }
    ++starts;
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
    if (Clock::now() >= deadline) break;
    if (::kill(daemon, SIGSEGV) == 0) ++crashes;
  }
  done = true;
  client.join();
  const auto& samples = sampler.stop();
  ::close(control[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pids[0]);
  EXPECT_FALSE(service_ended) << service::test::read_text(root() / "supervision.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the supervision ended with " << status;
  // No daemon outlives the service.
  EXPECT_FALSE(clients::daemon_healthy_blocking());
  report_and_check("service supervision", samples, tally,
                   "daemon starts " + std::to_string(starts.load()) + ", crashes " + std::to_string(crashes.load()));
}

}  // namespace
}  // namespace quelby::soak
