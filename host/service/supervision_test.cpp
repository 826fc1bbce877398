// The daemon's supervision, in the test's process with a manual clock: back-off, long runs, the
// exit codes that stop the service, and the stop through the event and then the job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/clients/daemon.hpp"
#include "host/service/daemon_release.hpp"
#include "host/service/host_paths.hpp"
#include "host/service/host_service.hpp"
#include "host/service/service_for_tests.hpp"
#include "platform/pipe.hpp"
#include "testing/eventually.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::service::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SupervisionTest : public InstalledHostTest {
 protected:
  void SetUp() override {
    InstalledHostTest::SetUp();
    ASSERT_TRUE(prepare_state_folders(paths_));
    release_ = new_release_dir(paths_.install_dir / "daemon", "rel-1");
    place_program(QUELBY_FAKE_DAEMON_PROGRAM, release_python_path(release_));
    ASSERT_TRUE(write_release_pointer(paths_.install_dir / "daemon", "current", "rel-1"));
    log_path_ = root() / "supervision.log";
    log_ = std::fopen(log_path_.c_str(), "a");
  }
  void TearDown() override {
    if (log_ != nullptr) std::fclose(log_);
    InstalledHostTest::TearDown();
  }

  void script(const std::string& lines) { write_text(release_ / "source" / "fake-daemon-script", lines); }

  ServiceExitCode supervise(std::function<void(pid_t)> on_start = {}, platform::Clock* clock = nullptr) {
    SupervisionContext context;
    context.paths = paths_;
    context.log = log_;
    context.clock = clock != nullptr ? clock : &clock_;
    context.stop = stop_.get_token();
    context.report = [this](const platform::ServiceStatus& status) { reports_.push_back(status); };
    context.on_daemon_started = std::move(on_start);
    // Bounded: a supervision that never ends on its own is stopped after a minute.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!done_cv.wait_for(lock, 60s, [&] { return done; })) stop_.request_stop();
    });
    auto exit = supervise_host_daemon(context);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_all();
    watchdog.join();
    return exit;
  }

  // The back-off waits among the clock's sleeps (the short polls of a stop are left out).
  std::vector<std::chrono::seconds> back_offs() const {
    std::vector<std::chrono::seconds> out;
    for (auto sleep : clock_.sleeps()) {
      if (sleep >= 1s) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(sleep));
    }
    return out;
  }

  std::string log_text() {
    std::fflush(log_);
    return read_text(log_path_);
  }

  platform::ManualClock clock_;
  std::stop_source stop_;
  std::vector<platform::ServiceStatus> reports_;
  fs::path release_;
  fs::path log_path_;
  std::FILE* log_ = nullptr;
};

TEST(RestartDelay, DoublesFromFiveSecondsToFiveMinutes) {
  std::vector<int64_t> delays;
  for (uint32_t attempt = 1; attempt <= 8; ++attempt) delays.push_back(restart_delay(attempt).count());
  EXPECT_THAT(delays, ElementsAre(5, 10, 20, 40, 80, 160, 300, 300));
  EXPECT_EQ(restart_delay(UINT32_MAX).count(), 300);
}

TEST_F(SupervisionTest, QuickExitsBackOffAndAnExitWithZeroStopsTheService) {
  script("exit 1\ncrash\nexit 1\nexit 0\n");
  auto exit = supervise();
  EXPECT_EQ(exit, ServiceExitCode::win32(0));
  EXPECT_THAT(back_offs(), ElementsAre(5s, 10s, 20s));
  auto log = log_text();
  EXPECT_THAT(log, HasSubstr("the daemon exited with 1; starting it again in 5 s"));
  EXPECT_THAT(log, HasSubstr("the daemon exited with 139; starting it again in 10 s"));
  EXPECT_THAT(log, HasSubstr("the daemon exited by itself; the service stops"));
  // RUNNING is reported once, however often the daemon starts.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].current_state, platform::ServiceState::running);
  EXPECT_EQ(reports_[0].controls_accepted, 0x101u);
}

TEST_F(SupervisionTest, ARunLongerThanFiftyNineSecondsStartsTheBackOffAgain) {
  script("exit 1\nexit 1\nsleep-exit 200 1\nexit 0\n");
  int starts = 0;
  auto exit = supervise([&](pid_t) {
    if (++starts == 3) clock_.advance(60s);
  });
  EXPECT_EQ(exit, ServiceExitCode::win32(0));
  EXPECT_THAT(back_offs(), ElementsAre(5s, 10s, 5s));
}

TEST_F(SupervisionTest, ExitEightySixStopsTheServiceWithAnError) {
  script("exit 86\n");
  EXPECT_EQ(supervise(), ServiceExitCode::service_specific(231));
  EXPECT_EQ(supervise().text(), "ServiceSpecific(231)");
  EXPECT_THAT(log_text(),
              HasSubstr("another process holds the Host service's pipe (daemon exit 86); the service stops with error 231"));
}

TEST_F(SupervisionTest, NoReleaseStopsTheServiceAtOnce) {
  fs::remove(paths_.install_dir / "daemon" / "current");
  EXPECT_EQ(supervise(), ServiceExitCode::win32(1));
  EXPECT_THAT(log_text(), HasSubstr("can't start the daemon: no daemon release is installed; run the Quelby Host "
                                    "installer to repair it"));
  fs::remove(release_python_path(release_));
  ASSERT_TRUE(write_release_pointer(paths_.install_dir / "daemon", "current", "rel-1"));
  EXPECT_EQ(supervise(), ServiceExitCode::win32(1));
  EXPECT_THAT(log_text(), HasSubstr("daemon release rel-1 has no interpreter"));
}

TEST_F(SupervisionTest, StopReachesTheDaemonThroughItsEvent) {
  script("serve\n");
  std::thread stopper;
  auto exit = supervise([&](pid_t) {
    stopper = std::thread([&] {
      quelby::testing::eventually([] { return clients::daemon_healthy_blocking(); });
      stop_.request_stop();
    });
  });
  stopper.join();
  EXPECT_EQ(exit, ServiceExitCode::win32(0));
  EXPECT_THAT(log_text(), HasSubstr("daemon stopped (exit 0)"));
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[1].current_state, platform::ServiceState::stop_pending);
  EXPECT_EQ(reports_[1].check_point, 1u);
  EXPECT_EQ(reports_[2].check_point, 2u);
  // The daemon saw only its own environment.
  auto env = read_text(release_ / "fake-daemon-env");
  EXPECT_THAT(env, HasSubstr("K2K_HOST_STOP_EVENT=Vudedo\\QuelbyHostDaemonStop-"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("QUELBY_MACHINE_ROOT=")));
  // Only the null device and the log reach it, whatever this process holds open.
  EXPECT_EQ(read_text(release_ / "fake-daemon-handles"), "extra 0 stdin /dev/null\n");
}

// The demo's stand-in daemon serves one connection at a time; a client (of any account: the pipe
// is open to all) that connects and says nothing holds off the next one for a moment only.
TEST_F(SupervisionTest, AnIdleClientOfTheStandInDaemonHoldsOffTheNextOneForAMomentOnly) {
  script("serve\n");
  std::thread prober;
  bool answered_beside_idle = false;
  auto exit = supervise([&](pid_t) {
    prober = std::thread([&] {
      quelby::testing::eventually([] { return clients::daemon_healthy_blocking(); });
      auto idle = platform::connect_pipe(R"(\\.\pipe\quelby-host-daemon)", quelby::testing::eventually_limit);
      answered_beside_idle = idle && clients::daemon_healthy_blocking();
      stop_.request_stop();
    });
  });
  prober.join();
  EXPECT_EQ(exit, ServiceExitCode::win32(0));
  EXPECT_TRUE(answered_beside_idle) << "an idle client held off the daemon's next client";
}

TEST_F(SupervisionTest, TheDaemonsOutputLogIsRotatedAtItsBoundWhileItRuns) {
  // A daemon that writes two and a half times the bound, in one run, then exits by itself.
  const fs::path writer = root() / "writer.sh";
  write_text(writer, "#!/bin/sh\n/usr/bin/head -c 26214400 /dev/zero | /usr/bin/tr '\\0' x >&2\necho\necho last line\nexit 0\n");
  ASSERT_EQ(::chmod(writer.c_str(), 0755), 0);
  script("exec " + writer.string() + "\n");
  EXPECT_EQ(supervise(), ServiceExitCode::win32(0));
  const fs::path log = paths_.state_dir / "logs" / "host-daemon.stderr.log";
  const fs::path rotated = paths_.state_dir / "logs" / "host-daemon.stderr.log.1";
  ASSERT_TRUE(fs::exists(log));
  ASSERT_TRUE(fs::exists(rotated)) << read_text(log).substr(0, 400);
  // The line of 25 MiB runs on past the bound by the allowance at most, and the new log starts
  // where the next line does, never inside the line it cut.
  EXPECT_LE(fs::file_size(log), service_log_rotate_bytes);
  EXPECT_LE(fs::file_size(rotated), service_log_rotate_bytes + service_log_line_allowance_bytes);
  // Nothing of the end is lost: the last output is in the log.
  EXPECT_EQ(read_text(log), "last line\n");
}

TEST_F(SupervisionTest, ADaemonThatIgnoresTheEventIsEndedAfterTwentySeconds) {
  script("serve-ignore-stop\n");
  // Seen as it starts: once ended it is reaped by the supervision, and its number may come round.
  quelby::testing::SeenProcess daemon;
  std::thread stopper;
  auto exit = supervise([&](pid_t pid) {
    daemon = quelby::testing::SeenProcess::seen(pid);
    stopper = std::thread([&] {
      quelby::testing::eventually([] { return clients::daemon_healthy_blocking(); });
      stop_.request_stop();
    });
  });
  stopper.join();
  EXPECT_EQ(exit, ServiceExitCode::win32(0));
  EXPECT_THAT(log_text(), HasSubstr("the daemon did not stop within 20 s; ending it"));
  EXPECT_TRUE(daemon.was_seen());
  EXPECT_TRUE(daemon.ended()) << "the daemon " << daemon.pid << " runs on";
  EXPECT_GE(clock_.now_steady() - platform::ManualClock().now_steady(), 20s);
}

TEST_F(SupervisionTest, StopDuringTheBackOffEndsAtOnce) {
  script("exit 1\n");
  platform::ManualClock waiting(platform::ManualClock::Mode::wait_for_advance);
  std::thread stopper([&] {
    if (waiting.wait_for_sleepers(1, quelby::testing::eventually_limit)) stop_.request_stop();
  });
  EXPECT_EQ(supervise({}, &waiting), ServiceExitCode::win32(0));
  stopper.join();
  EXPECT_THAT(log_text(), HasSubstr("starting it again in 5 s"));
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(SupervisionTest, AFailedStartIsRetriedLikeACrash) {
  // A file that is no program (the release's interpreter is a link to the shared fake; leave it be).
  fs::remove(release_python_path(release_));
  write_text(release_python_path(release_), "not a program");
  platform::ManualClock waiting(platform::ManualClock::Mode::wait_for_advance);
  std::thread stopper([&] {
    if (waiting.wait_for_sleepers(1, quelby::testing::eventually_limit)) stop_.request_stop();
  });
  EXPECT_EQ(supervise({}, &waiting), ServiceExitCode::win32(0));
  stopper.join();
  auto log = log_text();
  EXPECT_THAT(log, HasSubstr("couldn't start the daemon: "));
  EXPECT_THAT(log, HasSubstr("the daemon exited with 4294967295; starting it again in 5 s"));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].current_state, platform::ServiceState::running);
}

// A log stream that writes through to `file` and shows each write to `seen` first, in the writing
// thread, before the writer goes on.
struct SeenLog {
  std::FILE* file = nullptr;
  std::function<void(std::string_view)> seen;
};

std::FILE* open_seen_log(SeenLog& log) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
    auto* log = static_cast<SeenLog*>(cookie);
    if (log->seen) log->seen(std::string_view(data, size));
    return ::write(::fileno(log->file), data, size);
  };
  return ::fopencookie(&log, "w", io);
}

// Whether a thread of this process named `name` waits in a poll.
bool thread_polls(const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string shown;
    if (!std::getline(comm, shown) || shown != name) continue;
    std::ifstream call(it->path() / "syscall");
    long number = -1;
    if (call >> number && number == SYS_poll) return true;
  }
  return false;
}

TEST_F(SupervisionTest, ADaemonThatCanNoLongerBeWatchedIsEndedAndStartedAgain) {
  // The first daemon runs on while its supervisor cannot watch it, and is ended; the second stops
  // the service as an exit by itself does.
  script("sleep-exit 200000 3\nexit 0\n");
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  // With no descriptor allowed, a wait on the daemon's end fails (a poll of one descriptor is
  // refused), as the supervisor's watch would once its process ran out of them. The limit holds
  // from the first daemon's start to the line that says its watch failed, given back as that line
  // is written: what runs without a descriptor is the watch and its failure alone. Everything
  // after it (the daemon's end, the back-off, the next start) runs as it would in a process that
  // has them, and so do the sanitizers' own checks, which need a descriptor for each look at
  // memory and take an object they could not look at for one of the wrong type.
  rlimit none = kept;
  none.rlim_cur = 0;
  std::atomic<bool> lowered = false;
  const auto put_back = [&] {
    if (lowered.exchange(false)) ::setrlimit(RLIMIT_NOFILE, &kept);
  };
  SeenLog seen{log_, [&](std::string_view text) {
                 if (text.find("couldn't watch the daemon: ") != std::string_view::npos) put_back();
               }};
  std::FILE* log = open_seen_log(seen);
  ASSERT_NE(log, nullptr);
  log_ = log;
  platform::ManualClock waiting(platform::ManualClock::Mode::wait_for_advance);
  std::thread restorer([&] {
    if (!waiting.wait_for_sleepers(1, quelby::testing::eventually_limit)) return;
    put_back();
    waiting.advance(5s);
  });
  int starts = 0;
  // Seen as it starts, and asked by that once the next starts (the first is reaped by then).
  quelby::testing::SeenProcess first;
  bool first_gone_at_the_second_start = false;
  auto exit = supervise(
      [&](pid_t pid) {
        if (++starts == 1) {
          first = quelby::testing::SeenProcess::seen(pid);
          // The daemon has taken its line and its log pump is at its work before the descriptors
          // go, as in a process that ran out of them later.
          const auto ran = [&] { return read_text(release_ / "fake-daemon-runs").starts_with("run "); };
          if (!quelby::testing::eventually([&] { return ran() && thread_polls("daemon-log"); })) return;
          if (::setrlimit(RLIMIT_NOFILE, &none) == 0) lowered = true;
        } else if (starts == 2) {
          first_gone_at_the_second_start = first.was_seen() && !first.runs();
        }
      },
      &waiting);
  restorer.join();
  put_back();
  log_ = seen.file;
  std::fclose(log);
  EXPECT_EQ(exit, ServiceExitCode::win32(0));
  EXPECT_EQ(starts, 2) << "a daemon whose watch failed was not started again";
  EXPECT_TRUE(first_gone_at_the_second_start) << "the daemon whose watch failed still ran when the next one started";
  auto text = log_text();
  EXPECT_THAT(text, HasSubstr("couldn't watch the daemon: "));
  EXPECT_THAT(text, HasSubstr("; ending it"));
  EXPECT_THAT(text, HasSubstr("starting it again in 5 s"));
  // Only the second daemon's exit stopped the service.
  const auto first_stop = text.find("the daemon exited by itself");
  ASSERT_NE(first_stop, std::string::npos);
  EXPECT_GT(first_stop, text.find("couldn't watch the daemon: "));
}

}  // namespace
}  // namespace quelby::service::test
