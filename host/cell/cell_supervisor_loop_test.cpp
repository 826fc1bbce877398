// The supervisor's loop in this process on a virtual clock: gate and probe schedules of minutes run
// in moments, against the real stand-in Cell runtime.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/shown_detail.hpp"
#include "platform/clock.hpp"
#include "testing/held_port.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/http_server.hpp"
#include "testing/reserved_port.hpp"
#include "testing/shown_language.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::CellSupervisorStatus;
using test_support::kRevisionA;
using test_support::kRevisionB;

// A clock whose time never moves: a plain sleep on it lasts until it is stopped, and a pause that
// may end at a descriptor lasts until that has something to read.
class ClientsOnlyClock final : public platform::Clock {
 public:
  SteadyTime now_steady() const override { return still_.now_steady(); }
  SystemTime now_system() const override { return still_.now_system(); }

 protected:
  bool do_sleep_for(Duration duration, std::stop_token stop) override { return still_.sleep_for(duration, stop); }
  bool do_sleep_for_or_readable(int fd, Duration, std::stop_token stop) override {
    return machine_.sleep_for_or_readable(fd, std::chrono::hours(1), stop);
  }

 private:
  platform::ManualClock still_{platform::ManualClock::Mode::wait_for_advance};
  platform::RealClock machine_;
};

class SupervisorLoopTest : public test_support::StandInCellTest {
 protected:
  // The supervisor's probes wait as long as a loaded machine may need; a test of a Cell that stops
  // answering gives them the program's own limits, whose end it waits for.
  ProbeLimits probe_limits_ = test_support::wide_probe_limits();
  // Runs the supervisor on its own thread, on the virtual clock (or `on`), until the test ends.
  void start() { start(clock); }
  void start(platform::Clock& on) {
    override_ = std::make_unique<platform::ScopedClockOverride>(on);
    runner_ = std::jthread([this](std::stop_token stop) {
      SupervisorOptions options;
      // The follow loop would outlive this test's machine root; the loop alone is under test.
      options.threads = {};
      options.open_signal_store = false;
      options.port_owner = port_owner_;
      options.probe_limits = probe_limits_;
      options.request_read_limit = test_support::wide_request_read_limit();
      options.stop = stop;
      ended_ = run_cell_supervisor(cells_root() / "supervisor.json", std::move(options));
    });
  }
  // A trial of cell-2.0 (cell-1.0 its fallback, an hour before it must switch) on `port`, started
  // and at its first pause.
  void start_trial_on(std::uint16_t port) {
    auto config = install_trial(clock.now_system(), "");
    config.bind_port = port;
    prepare(config);
    start();
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(60)));
  }
  // After a start was refused with `code` for a held port: past the three refused starts after
  // which a failing trial would fall back (one each 5 s), the refusal still stands, counts no
  // failure, falls back to nothing and has started nothing; once `free_port` frees the port, the
  // trial's own release serves.
  void expect_refusals_count_nothing_until_the_port_is_free(const std::string& code,
                                                            const std::function<void()>& free_port);
  void TearDown() override {
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
    override_.reset();
    StandInCellTest::TearDown();
  }

  // Outlives the supervisor's thread, which sleeps on it.
  platform::ManualClock clock{platform::ManualClock::Mode::wait_for_advance};
  ClientsOnlyClock clients_only;
  std::unique_ptr<platform::ScopedClockOverride> override_;
  std::jthread runner_;
  std::optional<std::expected<void, foundation::NativeError>> ended_;
  // The supervisor's look at its port (empty: the system's).
  PortOwnerReader port_owner_;
};

// Moves virtual time on by `by` and waits (up to the suite's long bound, in real time) until the
// supervisor is asleep again, so that what it published stays put while the test looks, or until
// `over` holds (what the test waits for came during the turn). A little real time passes as well,
// so the stand-in (which lives in real time) can keep up.
bool tick(platform::ManualClock& clock, std::chrono::milliseconds by, const std::function<bool()>& over = {}) {
  std::this_thread::sleep_for(5ms);
  const auto asked = clock.sleeps().size();
  clock.advance(by);
  return quelby::testing::eventually(
      [&] { return (clock.sleeps().size() > asked && clock.sleepers() > 0) || (over && over()); },
      quelby::testing::eventually_limit, 1ms);
}

// Ticks until a published status satisfies the predicate; none after `ticks` ticks.
template <class Pred>
std::optional<CellSupervisorStatus> tick_until(platform::ManualClock& clock, Pred pred, int ticks,
                                               std::chrono::milliseconds by = 200ms) {
  for (int i = 0; i < ticks; ++i) {
    if (auto status = records::read_supervisor_status_file(); status && pred(*status)) return status;
    if (!tick(clock, by)) return std::nullopt;
  }
  return std::nullopt;
}

void SupervisorLoopTest::expect_refusals_count_nothing_until_the_port_is_free(const std::string& code,
                                                                              const std::function<void()>& free_port) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tick(clock, 250ms));
  auto still = records::read_supervisor_status_file();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->detail_code, code);
  EXPECT_EQ(still->consecutive_failures, 0u);
  EXPECT_FALSE(still->using_previous_runtime);
  EXPECT_FALSE(still->child_pid);
  EXPECT_FALSE(fs::exists(cells_root() / "instances" / "cell_stand1" / "data" / "stand-in-env.txt"));
  free_port();

  auto ready = tick_until(clock, [](const auto& s) { return s.ready; }, 2000, 250ms);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->state, "ready");
  EXPECT_FALSE(ready->using_previous_runtime);
  EXPECT_EQ(ready->consecutive_failures, 0u);
  EXPECT_NE(cell_env().find("CELL_RUNTIME_RELEASE=cell-2.0\n"), std::string::npos);
}

// A client that connects while the supervisor pauses between turns is answered then, not after the
// pause: on a clock where no pause ends by itself, a status request is still answered, each time.
TEST_F(SupervisorLoopTest, AClientIsAnsweredDuringThePauseBetweenTurns) {
  records::CellSupervisorConfig config = base_config();
  config.runtime_release = "cell-9.0";  // not installed: the supervisor reports the error and waits
  prepare(config);
  start(clients_only);
  for (int request = 0; request < 3; ++request) {
    std::optional<CellSupervisorStatus> live;
    EXPECT_TRUE(quelby::testing::eventually([&] { return (live = live_supervisor_status(test_support::wide_client_limits())).has_value(); }))
        << "request " << request;
    ASSERT_TRUE(live);
    EXPECT_EQ(live->cell_id, config.cell_id);
  }
}

TEST_F(SupervisorLoopTest, ACellThatNeverGetsReadyFailsItsGateAfterSixtySeconds) {
  install_runtime("cell-1.0", kRevisionA, "not-ready\n");
  prepare(base_config());
  start();
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  auto starting = records::read_supervisor_status_file();
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->state, "starting");
  const auto began = clock.now_steady();
  auto failed = tick_until(clock, [](const auto& s) { return s.state == "error"; }, 400, 250ms);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->detail_code, "native.cell_supervisor.start_unhealthy");
  EXPECT_EQ(failed->detail, "Vizavuru Dizo did not pass its startup health gate");
  EXPECT_EQ(failed->consecutive_failures, 1u);
  EXPECT_FALSE(failed->child_pid);
  EXPECT_GE(clock.now_steady() - began, 60s);
  EXPECT_LE(clock.now_steady() - began, 61s);
  // The next start comes 5 s later.
  EXPECT_FALSE(tick_until(clock, [](const auto& s) { return s.state == "starting"; }, 24));
  EXPECT_TRUE(tick_until(clock, [](const auto& s) { return s.state == "starting"; }, 3));

  runner_.request_stop();
  runner_.join();
  ASSERT_TRUE(ended_ && !*ended_);
  EXPECT_EQ((*ended_).error().text, "the Vizavuru Dizo supervisor was stopped");
}

// Another process answering on the Cell's port, taken after the start's check while the runtime
// (which never listens) is in its gate, would pass that gate if any answer counted: the start would
// be taken for the runtime's and its failures counted from zero again, so a failing trial runtime
// would never fall back. The gate fails, and what holds the port (here a program of this account,
// the test itself) is said as the reason, which counts no failure against the runtime.
TEST_F(SupervisorLoopTest, AGateIsPassedOnlyByTheRuntimeItStarted) {
  const std::uint16_t port = testing::reserve_loopback_port();
  install_runtime("cell-1.0", kRevisionA, "no-listen\n");
  auto config = base_config();
  config.bind_port = port;
  prepare(config);
  start();
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  auto starting = records::read_supervisor_status_file();
  ASSERT_TRUE(starting);
  ASSERT_EQ(starting->state, "starting");
  testing::HttpServer stranger(port);
  stranger.set_fallback(testing::ScriptedResponse{});
  auto settled = tick_until(clock, [](const auto& s) { return s.state != "starting"; }, 400, 250ms);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->ready) << "state " << settled->state << ": a stranger's answer passed the gate";
  EXPECT_EQ(settled->state, "error");
  EXPECT_EQ(settled->detail_code, "native.cell_supervisor.port_held_by_this_account");
  EXPECT_EQ(settled->consecutive_failures, 0u);
}

// A program of another account that took the Cell's port before the start: each start says so
// and starts nothing, nothing is sent to that program, and no failure is counted against the
// runtime, so a trial does not fall back for it; once the port is free the next start serves the
// trial's own release.
TEST_F(SupervisorLoopTest, APortAnotherAccountTookBeforeTheStartIsSaidAndNothingThereIsTrusted) {
  auto stranger = testing::ForeignListener::start(testing::foreign_test_uid, 0, "HTTP/1.1 200 OK\r\n\r\n");
  if (!stranger) GTEST_SKIP() << "needs root to listen as another account";
  ASSERT_NO_FATAL_FAILURE(start_trial_on(stranger->port()));
  auto refused = tick_until(clock, [](const auto& s) { return s.state == "error"; }, 40);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->detail_code, "native.cell_supervisor.port_held");
  EXPECT_EQ(refused->detail, "Vizavuru Dizo not started: port " + std::to_string(stranger->port()) +
                                 " is held by a program of another account (uid " +
                                 std::to_string(testing::foreign_test_uid) + ").");
  EXPECT_FALSE(refused->ready);
  EXPECT_FALSE(refused->child_pid);
  expect_refusals_count_nothing_until_the_port_is_free("native.cell_supervisor.port_held",
                                                       [&] { EXPECT_EQ(stranger->stop(), ""); });
}

// A look at the Cell's port whose holder cannot be told (the machine's list of sockets was not read
// whole, so the port may be anyone's): each start says so in the owner's language, starts nothing
// and counts no failure, so a trial does not fall back for it; once the look tells the port free,
// the trial's own release serves.
TEST_F(SupervisorLoopTest, APortWhoseHolderCannotBeToldIsSaidInTheOwnersLanguageAndStartsNothing) {
  // Shared with the supervisor's thread, which may look once more after the test's body ended.
  auto told = std::make_shared<std::atomic<bool>>(false);
  port_owner_ = [told](std::uint16_t) -> platform::PortHolderLook {
    if (!*told) return std::unexpected(platform::PortHolderNotKnown{});
    return std::optional<uid_t>();
  };
  const std::uint16_t port = testing::reserve_loopback_port();
  ASSERT_NO_FATAL_FAILURE(start_trial_on(port));
  auto refused = tick_until(clock, [](const auto& s) { return s.state == "error"; }, 40);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->detail_code, "native.cell_supervisor.port_holder_not_known");
  EXPECT_FALSE(refused->ready);
  EXPECT_FALSE(refused->child_pid);
  EXPECT_EQ(refused->consecutive_failures, 0u);
  const std::string number = std::to_string(port);
  const std::pair<const char*, std::string> shown[] = {
      {"en", "Vizavuru Dizo not started yet: this computer's list of network connections could not be read in full, "
             "so whether another program holds port " + number + " is not known. It will be tried again shortly."},
      {"de", "Vizavuru Dizo noch nicht gestartet: Die Liste der Netzwerkverbindungen dieses Computers konnte nicht "
             "vollständig gelesen werden, daher ist nicht bekannt, ob ein anderes Programm Port " + number +
             " belegt. Es wird in Kürze erneut versucht."},
      {"he", "Vizavuru Dizo עדיין לא הופעל: לא ניתן היה לקרוא במלואה את רשימת חיבורי הרשת של המחשב הזה, ולכן לא "
             "ידוע אם תוכנה אחרת תופסת את פורט " + number + ". ניסיון נוסף ייעשה בקרוב."},
  };
  for (const auto& [language, text] : shown) {
    const quelby::testing::ScopedShownLanguage shown_language(language);
    EXPECT_EQ(foundation::shown_detail(refused->detail_code, refused->detail_params, refused->detail), text)
        << language;
  }
  expect_refusals_count_nothing_until_the_port_is_free("native.cell_supervisor.port_holder_not_known",
                                                       [&] { *told = true; });
}

// Another account that bound the Cell's port without listening on it keeps the runtime from
// binding as surely as a listener would: the start says so, starts nothing and counts no failure,
// so a trial does not fall back for it; once the socket is gone the trial's own release serves.
TEST_F(SupervisorLoopTest, APortAnotherAccountBoundWithoutListeningIsSaidAsHeldAndCountsNoFailure) {
  auto stranger = testing::HeldPort::take(testing::foreign_test_uid, /*listening=*/false);
  if (!stranger) GTEST_SKIP() << "needs root to bind as another account";
  ASSERT_NO_FATAL_FAILURE(start_trial_on(stranger->port()));
  auto refused = tick_until(clock, [](const auto& s) { return s.state == "error"; }, 400, 250ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->detail_code, "native.cell_supervisor.port_held");
  EXPECT_EQ(refused->detail, "Vizavuru Dizo not started: port " + std::to_string(stranger->port()) +
                                 " is held by a program of another account (uid " +
                                 std::to_string(testing::foreign_test_uid) + ").");
  EXPECT_FALSE(refused->child_pid);
  expect_refusals_count_nothing_until_the_port_is_free("native.cell_supervisor.port_held", [&] { stranger->release(); });
}

// Another program of this account that holds the Cell's port (listening there, or bound to it only)
// is not the runtime either: the start says what holds the port, by its name and process, in the
// owner's language, starts nothing there and counts no failure, so a trial does not fall back for
// it; once the port is free the trial's own release serves.
class PortOfThisAccountLoopTest : public SupervisorLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PortOfThisAccountLoopTest, APortAnotherProgramOfThisAccountHoldsIsSaidByItsNameAndCountsNoFailure) {
  const bool listening = GetParam();
  auto keeper = testing::HeldPort::take(::geteuid(), listening);
  ASSERT_TRUE(keeper);
  ASSERT_NO_FATAL_FAILURE(start_trial_on(keeper->port()));
  auto refused = tick_until(clock, [](const auto& s) { return s.state == "error"; }, 400, 250ms);
  ASSERT_TRUE(refused);
  const std::string port = std::to_string(keeper->port());
  const std::string pid = std::to_string(keeper->pid());
  EXPECT_EQ(refused->detail_code, "native.cell_supervisor.port_held_by_this_account");
  EXPECT_EQ(refused->detail, "Vizavuru Dizo not started: port " + port +
                                 " is held by another program of this account (port-keeper, PID " + pid + ").");
  EXPECT_FALSE(refused->child_pid);
  // The texts the owner's windows show of that status.
  const foundation::NativeError shown{refused->detail, refused->detail_code, refused->detail_params};
  const std::map<std::string, std::string> screens = {
      {"en", refused->detail},
      {"de", "Vizavuru Dizo nicht gestartet: Port " + port +
                 " ist von einem anderen Programm dieses Kontos belegt (port-keeper, PID " + pid + ")."},
      {"he", "Vizavuru Dizo לא הופעל: פורט " + port + " תפוס על ידי תוכנה אחרת של חשבון זה (port-keeper, PID " + pid +
                 ")."},
  };
  for (const auto& [language, text] : screens)
    EXPECT_EQ(foundation::localize_in_language(shown, foundation::native_catalog(), language), text) << language;
  expect_refusals_count_nothing_until_the_port_is_free("native.cell_supervisor.port_held_by_this_account",
                                                       [&] { keeper->release(); });
}

INSTANTIATE_TEST_SUITE_P(Holds, PortOfThisAccountLoopTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Listening" : "BoundOnly"; });

// A holder whose name is no text (the kernel cuts a name at 15 bytes, also inside a character; a
// program may name itself with bytes that are none) is named as text, and the status that says so is
// written: a name written as it is could not be.
TEST_F(SupervisorLoopTest, AHolderWhoseNameIsNoTextIsSaidAndTheStatusWritten) {
  auto keeper = testing::HeldPort::take(::geteuid(), /*listening=*/true, 0, "aaaaaaaaaaaaaa\xd7\xa9");
  ASSERT_TRUE(keeper);
  ASSERT_NO_FATAL_FAILURE(start_trial_on(keeper->port()));
  auto refused = tick_until(clock, [](const auto& s) { return s.state == "error"; }, 400, 250ms);
  ASSERT_TRUE(refused) << "no status said the port held";
  EXPECT_EQ(refused->detail_code, "native.cell_supervisor.port_held_by_this_account");
  EXPECT_EQ(refused->detail, "Vizavuru Dizo not started: port " + std::to_string(keeper->port()) +
                                 " is held by another program of this account (aaaaaaaaaaaaaa?, PID " +
                                 std::to_string(keeper->pid()) + ").");
  EXPECT_FALSE(refused->child_pid);
  expect_refusals_count_nothing_until_the_port_is_free("native.cell_supervisor.port_held_by_this_account",
                                                       [&] { keeper->release(); });
}

TEST_F(SupervisorLoopTest, ACellThatStopsAnsweringIsRestartedAtTheThirdFailedCheck) {
  install_runtime("cell-1.0", kRevisionA, "");
  prepare(base_config());
  probe_limits_ = ProbeLimits{};
  start();
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  auto ready = tick_until(clock, [](const auto& s) { return s.state == "ready"; }, 2000, 250ms);
  ASSERT_TRUE(ready);
  command_cell("hang");

  // Checks come every 10 s; each of the three failed ones publishes readiness_unavailable.
  auto first = tick_until(clock, [](const auto& s) { return s.state == "degraded"; }, 60);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->detail_code, "native.cell_supervisor.readiness_unavailable");
  EXPECT_FALSE(first->ready);
  EXPECT_EQ(first->child_pid, ready->child_pid);
  auto restarting = tick_until(clock, [](const auto& s) { return s.state == "restarting"; }, 120);
  ASSERT_TRUE(restarting);
  EXPECT_EQ(restarting->detail_code, "native.cell_supervisor.health_failed");
  EXPECT_EQ(restarting->consecutive_failures, 1u);
  EXPECT_FALSE(restarting->child_pid);
  EXPECT_GE(restarting->updated_at - first->updated_at, 20u);
  // The Cell starts again and, answering once more, is ready with the count cleared.
  auto again = tick_until(clock, [&](const auto& s) { return s.state == "ready"; }, 2000, 250ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->consecutive_failures, 0u);
  EXPECT_NE(again->child_pid, ready->child_pid);
}

// A runtime that kills its keeper (a process of the job may) and then ends: its end cannot be
// learnt, and it is an unexpected end all the same, restarted as one. The supervisor goes on: taken
// for a failure of its own, it would stop and leave the Cell down.
TEST_F(SupervisorLoopTest, ACellWhoseEndCouldNotBeLearntIsRestarted) {
  install_runtime("cell-1.0", kRevisionA, "");
  prepare(base_config());
  start();
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  auto ready = tick_until(clock, [](const auto& s) { return s.state == "ready"; }, 2000, 250ms);
  ASSERT_TRUE(ready);
  command_cell("lose-keeper 0");

  auto restarting = tick_until(clock, [](const auto& s) { return s.state == "restarting"; }, 2000, 250ms);
  ASSERT_TRUE(restarting) << "the supervisor stopped, or the Cell was never taken for ended";
  EXPECT_EQ(restarting->detail_code, "native.cell_supervisor.unexpected_exit");
  EXPECT_EQ(restarting->consecutive_failures, 1u);
  EXPECT_FALSE(restarting->child_pid);
  auto again = tick_until(clock, [&](const auto& s) { return s.state == "ready"; }, 2000, 250ms);
  ASSERT_TRUE(again);
  EXPECT_NE(again->child_pid, ready->child_pid);
  EXPECT_FALSE(ended_);
}

// The supervisor's own answer on its pipe, asked while the loop turns; none when it gave none.
std::optional<CellSupervisorStatus> ask_live(platform::ManualClock& clock) {
  auto asked = std::async(std::launch::async, [] { return live_supervisor_status(test_support::wide_client_limits()); });
  // Each turn ends the moment the answer is in, however long the supervisor takes to sleep again.
  auto answered = [&] { return asked.wait_for(0ms) == std::future_status::ready; };
  while (!answered())
    if (!tick(clock, 200ms, answered)) break;
  return asked.get();
}

// A status write that fails (the one that says the Cell got ready) is written again at a later
// turn with the status as it stands: the file does not stay at "starting" while the Cell serves.
TEST_F(SupervisorLoopTest, AStatusWriteThatFailsIsWrittenAgain) {
  install_runtime("cell-1.0", kRevisionA, "not-ready\n");
  prepare(base_config());
  start();
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  ASSERT_EQ(records::read_supervisor_status_file()->state, "starting");
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "supervisor-status", .error = EIO, .sticky = true});
    command_cell("ready");
    std::optional<CellSupervisorStatus> live;
    ASSERT_TRUE(quelby::testing::eventually(
        [&] { return (live = ask_live(clock)) && live->state == "ready"; }, quelby::testing::eventually_limit, 0ms));
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    EXPECT_EQ(records::read_supervisor_status_file()->state, "starting");
  }
  EXPECT_TRUE(tick_until(clock, [](const auto& s) { return s.state == "ready"; }, 20));
}

// Connects to the supervisor's pipe, which queues one client at a time: true once this client is
// the one queued, that is once the supervisor has taken the client before it.
std::optional<platform::PipeConnection> connect_when_queued(const std::string& name) {
  std::optional<platform::PipeConnection> queued;
  (void)quelby::testing::eventually(
      [&] {
        auto connection = connect_supervisor_pipe(name, test_support::wide_client_limits().connect);
        if (connection) queued = std::move(*connection);
        return connection || connection.error().code != platform::win_error::pipe_busy;
      },
      quelby::testing::eventually_limit, std::chrono::milliseconds(0));
  return queued;
}

// A crowd of readers is answered in one turn of the loop, not one reader a turn: with a turn of
// 200 ms, 64 waiting clients would otherwise wait 13 s, past their own limits. The pipe queues one
// client at a time, so each reader holds back the end of its request until the next one is queued
// behind it: every reader is then waiting while the same turn still runs.
TEST_F(SupervisorLoopTest, EveryWaitingReaderIsAnsweredInOneTurn) {
  install_runtime("cell-1.0", kRevisionA, "");
  prepare(base_config());
  start();
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  ASSERT_TRUE(tick_until(clock, [](const auto& s) { return s.state == "ready"; }, 2000, 250ms));
  const auto name = supervisor_pipe_name();
  ASSERT_TRUE(name);
  constexpr int kReaders = 8;
  auto first_line = [](int i) { return i % 2 == 0 ? "GET /status HTTP/1.0\r\n" : "GET /healthz HTTP/1.0\r\n"; };
  std::vector<platform::PipeConnection> readers;
  // The first reader is queued while the supervisor sleeps.
  auto first = connect_when_queued(*name);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write_all(first_line(0)));
  readers.push_back(std::move(*first));

  const auto asked = clock.sleeps().size();
  clock.advance(200ms);
  for (int i = 1; i < kReaders; ++i) {
    auto next = connect_when_queued(*name);
    ASSERT_TRUE(next) << "reader " << i << " was never taken in this turn";
    ASSERT_TRUE(next->write_all(first_line(i)));
    readers.push_back(std::move(*next));
    ASSERT_TRUE(readers[i - 1].write_all("\r\n"));
  }
  ASSERT_TRUE(readers.back().write_all("\r\n"));
  // The turn ends when no client waits; the supervisor is asleep again and has answered them all.
  ASSERT_TRUE(quelby::testing::eventually([&] { return clock.sleeps().size() > asked && clock.sleepers() > 0; },
                                          quelby::testing::eventually_limit, 1ms));
  EXPECT_EQ(clock.sleeps().size(), asked + 1);
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_TRUE(readers[i].set_timeouts(quelby::testing::eventually_limit, quelby::testing::eventually_limit));
    auto answer = readers[i].read_to_end(1 << 20);
    ASSERT_TRUE(answer) << "reader " << i << ": " << answer.error().text();
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK\r\n")) << "reader " << i << ": " << *answer;
  }
}

}  // namespace
}  // namespace quelby::cell
