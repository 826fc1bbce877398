// The start wait of the host service, in the test's process against the real service host and the
// real supervision. The pipe is answered by a real server the test runs; the service's daemon is a
// shell script that holds the service running until the test lets it go, then ends the way a
// daemon that finds its pipe taken does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "host/service/daemon_release.hpp"
#include "host/service/path_security.hpp"
#include "host/service/service_control.hpp"
#include "host/service/service_for_tests.hpp"
#include "platform/clock.hpp"
#include "platform/service_manager.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/pipe_daemon.hpp"

namespace quelby::service::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using quelby::testing::http_answer;
using quelby::testing::PipeDaemon;

// A wait that never ends on its own is a failure, not a hung test.
constexpr auto condition_limit = 120s;

class StartWaitTest : public InstalledHostTest {
 protected:
  void SetUp() override {
    InstalledHostTest::SetUp();
    ASSERT_TRUE(prepare_state_folders(paths_));
    const auto release = new_release_dir(paths_.install_dir / "daemon", "rel-1");
    place_program(QUELBY_FAKE_DAEMON_PROGRAM, release_python_path(release));
    ASSERT_TRUE(write_release_pointer(paths_.install_dir / "daemon", "current", "rel-1"));
    release_flag_ = root() / "release-daemon";
    const auto script = root() / "hold-daemon.sh";
    // The fake daemon's exec splits its line at blanks.
    ASSERT_EQ(script.string().find(' '), std::string::npos) << script;
    // Holds the service running until the test writes the flag, then ends as a daemon whose pipe
    // another process holds: the service stops with its error.
    write_text(script, "while [ ! -e '" + release_flag_.string() + "' ]; do sleep 0.05; done\nexit 86\n", true);
    write_text(release / "source" / "fake-daemon-script", "exec /bin/sh " + script.string() + "\n");
    ASSERT_TRUE(register_host_service(exe_));
  }

  void TearDown() override {
    release_daemon();
    InstalledHostTest::TearDown();
  }

  void release_daemon() { write_text(release_flag_, ""); }

  std::optional<platform::ServiceState> service_state() {
    auto manager = platform::ServiceManager::connect();
    if (!manager) return std::nullopt;
    auto service = manager->open_service(host_service_name, platform::service_access::query_status);
    if (!service) return std::nullopt;
    auto status = service->query_status();
    if (!status) return std::nullopt;
    return status->current_state;
  }

  bool wait_until(platform::ServiceState state) {
    return quelby::testing::eventually([&] { return service_state() == state; }, condition_limit);
  }
  bool wait_until_stopped() { return wait_until(platform::ServiceState::stopped); }

  // Started as the service manager starts it, and running as it reports it.
  bool start_service() {
    auto manager = platform::ServiceManager::connect();
    if (!manager) return false;
    auto service = manager->open_service(host_service_name, platform::service_access::start);
    return service && service->start() && wait_until(platform::ServiceState::running);
  }

  std::unique_ptr<PipeDaemon> start_pipe() {
    auto daemon = PipeDaemon::start();
    EXPECT_TRUE(daemon) << daemon.error();
    return daemon ? std::move(*daemon) : nullptr;
  }

  fs::path release_flag_;
};

// A service whose deletion is only marked (its host runs on) is still there when the wait for it
// ends: the deletion answers that, never that the service went.
TEST_F(StartWaitTest, ADeletionOfAServiceThatStaysListedIsAnError) {
  ASSERT_TRUE(start_service());
  // The wait's own clock: its limit passes as the wait sleeps, with no real time spent on it.
  platform::ManualClock clock;
  auto deleted = delete_service(host_service_name, clock);
  ASSERT_FALSE(deleted.has_value()) << "a service still listed was reported deleted";
  EXPECT_GT(clock.sleeps().size(), 1u) << "the wait looked again before its limit";
  EXPECT_THAT(deleted.error(), HasSubstr("the service was not gone within"));
  EXPECT_THAT(deleted.error(), HasSubstr("it is still listed"));
  auto manager = platform::ServiceManager::connect();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->open_service(host_service_name, platform::service_access::query_status));
}

// A service another process deleted while it ran is removed by its host once it stops: a stop
// asked of it then finds it gone while it waits, and that is a stopped service, not a failure.
TEST_F(StartWaitTest, AStopOfAServiceDeletedWhileItRanEndsWhenItIsGone) {
  ASSERT_TRUE(start_service());
  auto manager = platform::ServiceManager::connect();
  ASSERT_TRUE(manager);
  auto other = manager->open_service(host_service_name, platform::service_access::delete_service);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(other->delete_service());
  auto stopped = stop_host_service(host_service_name);
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(quelby::testing::eventually([&] {
    const auto gone = manager->open_service(host_service_name, platform::service_access::query_status);
    return !gone && gone.error().code == platform::service_error::does_not_exist;
  }, condition_limit)) << "the deleted service stays";
}

// A clock whose first pause does `remake` once and then waits as the machine's clock does: a stop
// that pauses between its looks has the service it opened deleted and made again meanwhile.
class RemakingClock final : public platform::Clock {
 public:
  explicit RemakingClock(std::function<void()> remake) : remake_(std::move(remake)) {}
  SteadyTime now_steady() const override { return real_.now_steady(); }
  SystemTime now_system() const override { return real_.now_system(); }
  bool remade() const { return remade_; }

 protected:
  bool do_sleep_for(Duration duration, std::stop_token stop) override {
    if (!remade_) {
      remade_ = true;
      remake_();
    }
    return real_.sleep_for(duration, std::move(stop));
  }

 private:
  platform::RealClock real_;
  std::function<void()> remake_;
  bool remade_ = false;
};

// A service that, while its stop is waited for, ends, is deleted and is made and started again
// under its name by another process: the handle the stop opened then reads its own service as
// stopped, but the name's service runs. The stop says stopped only once the service of that name
// is, so a caller that goes on to replace or remove what it runs does not do so under a running one.
TEST_F(StartWaitTest, AStopEndsOnlyWhenTheServiceOfThatNameIsStoppedThoughItWasMadeAgainMeanwhile) {
  ASSERT_TRUE(start_service());
  auto manager = platform::ServiceManager::connect();
  ASSERT_TRUE(manager);
  bool remade = false;
  std::string why_not;
  RemakingClock clock([&] {
    // The first service ends as the stop asks, and goes at once as it is deleted with no host.
    if (!wait_until_stopped()) {
      why_not = "the first service did not stop";
      return;
    }
    auto old = manager->open_service(host_service_name, platform::service_access::delete_service);
    if (!old) {
      why_not = "open: " + old.error().text();
      return;
    }
    if (auto deleted = old->delete_service(); !deleted) {
      why_not = "delete: " + deleted.error().text();
      return;
    }
    // Made again as the host's install makes it.
    if (auto made = register_host_service(exe_); !made) {
      why_not = "create: " + made.error();
      return;
    }
    remade = start_service();
    if (!remade) why_not = "the new service did not start";
  });
  const platform::ScopedClockOverride override(clock);
  auto stopped = stop_host_service(host_service_name);
  ASSERT_TRUE(clock.remade()) << "the stop made no pause to remake the service in";
  ASSERT_TRUE(remade) << why_not;
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(service_state(), platform::ServiceState::stopped) << "a stop said done while the service of its name runs";
}

// The daemon answers the health check only after the service has stopped: it was seen running
// before the check, but it did not start, and the error says why it stopped.
TEST_F(StartWaitTest, AServiceThatStopsBeforeItsDaemonAnswersDidNotStart) {
  auto pipe = start_pipe();
  ASSERT_TRUE(pipe);
  std::atomic<bool> stopped_before_answer{false};
  pipe->set_handler([&](const quelby::testing::RecordedRequest& request) {
    if (request.path == "/healthz") {
      release_daemon();
      stopped_before_answer = wait_until_stopped();
    }
    return http_answer(200, R"({"auth_state":"ok"})");
  });
  auto started = wait_for_daemon_pipe(nullptr, condition_limit);
  ASSERT_FALSE(started) << "reported as started";
  EXPECT_TRUE(stopped_before_answer);
  EXPECT_EQ(started.error(), "the service stopped (ServiceSpecific(231))");
  EXPECT_GE(pipe->requests().size(), 1u);
}

// A service that runs but whose pipe takes the health check and never answers it, or answers it
// with an error, holds the wait no longer than its limit; the error names what did not answer. The
// service runs before the wait begins, so its limit is spent on the checks alone.
TEST_F(StartWaitTest, AHealthCheckThatIsNotAnsweredEndsTheWaitAtItsLimit) {
  struct Case {
    std::string name;
    PipeDaemon::Mode mode;
    std::string answer;
    std::string expected;
    // The health checks the pipe takes in one wait that show the daemon was reached within the
    // wait's limit: one it holds unanswered, or an answered one and the next, which the wait asks
    // only once it has read the answer.
    std::size_t checks_that_tell;
  };
  const Case cases[] = {
      {"silent", PipeDaemon::Mode::silent, http_answer(200, "{}"),
       "the Host service did not answer on its pipe within 3 s (its daemon took the health check on its pipe but "
       "did not answer it within ",
       1},
      {"unavailable", PipeDaemon::Mode::answer, http_answer(503, "{}", "Service Unavailable"),
       "the Host service did not answer on its pipe within 3 s (its daemon answered the health check with status "
       "503)",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = start_pipe();
    ASSERT_TRUE(pipe);
    pipe->set_answer(c.answer);
    pipe->set_mode(c.mode);
    std::atomic<bool> done{false};
    // Should the wait hang, the pipe is taken away after a while so the test ends and fails.
    std::thread guard([&] {
      if (!quelby::testing::eventually([&] { return done.load(); }, condition_limit)) pipe->stop();
    });
    ASSERT_TRUE(start_service());
    // A machine too loaded to reach the daemon within the limit has the wait end before it is told
    // anything: such a wait shows nothing of what it answers, and the next one is made.
    std::optional<Outcome> started;
    auto a_wait_that_told = [&] {
      const std::size_t before = pipe->requests().size();
      started = wait_for_started_service(nullptr, 3s);
      return pipe->requests().size() - before >= c.checks_that_tell;
    };
    const bool told = quelby::testing::eventually(a_wait_that_told, condition_limit, 0ms);
    done = true;
    guard.join();
    ASSERT_TRUE(told) << "no wait reached the daemon within its limit";
    ASSERT_FALSE(*started);
    EXPECT_THAT(started->error(), HasSubstr(c.expected));
    EXPECT_EQ(service_state(), platform::ServiceState::running);
    pipe->stop();
    // The next start finds the service stopped by its own daemon, as a stale start would leave it.
    release_daemon();
    ASSERT_TRUE(wait_until_stopped());
    fs::remove(release_flag_);
  }
}

// The service account's stop of a host another account runs is refused at the host's socket: the
// stop says so at once, rather than waiting out its limit and saying the service did not stop.
TEST_F(StartWaitTest, AStopTheHostRefusesForAccessFailsAsRefusedAndTheServiceRunsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another account";
  ASSERT_TRUE(start_service());
  const fs::path table = platform::service_table_dir();
  quelby::testing::let_every_account_search(table.parent_path());
  ASSERT_EQ(::chmod(table.c_str(), 0755), 0);
  for (const auto& entry : fs::directory_iterator(table)) {
    if (entry.path().extension() == ".json") {
      ASSERT_EQ(::chmod(entry.path().c_str(), 0644), 0);
    }
  }
  // 0 when the stop went through, 5 when it was refused as such, 1 for anything else.
  const int code = quelby::testing::run_as_account(quelby::testing::other_account_uid, [] {
    const std::string uid = std::to_string(quelby::testing::other_account_uid);
    // That account stands for the service account, which may ask for a stop.
    const quelby::testing::ScopedEnv service("QUELBY_SERVICE_UID", uid);
    const quelby::testing::ScopedEnv account("QUELBY_ACCOUNT_UID", uid);
    auto stopped = stop_host_service(host_service_name);
    if (stopped) return 0;
    std::fprintf(stderr, "the stop as another account: %s\n", stopped.error().c_str());
    return stopped.error().starts_with("ask the service to stop: Access is denied.") ? 5 : 1;
  });
  if (code == 90) GTEST_SKIP() << "this machine gives no second account";
  EXPECT_EQ(code, 5) << "a stop the host refused was not said as refused (1: waited out, said as not stopped)";
  EXPECT_EQ(service_state(), platform::ServiceState::running);
  release_daemon();
  EXPECT_TRUE(wait_until_stopped());
}

}  // namespace
}  // namespace quelby::service::test
