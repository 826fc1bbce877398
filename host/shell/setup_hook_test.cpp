/*
 * Checks the start-up hook and the background loops through what they leave behind. For the hook,
 * the services and the task runner write into one shared list of steps, so the order across both
 * can be compared. The loops are called directly on the test's thread with a manual clock, and
 * their call times and sleeps are checked in virtual time. ScriptedTasks ends most of these loops
 * by asking for the stop from inside a task call. One test puts the sweep of temporaries on a real
 * thread to check how the exit ends it.
 */
#include "host/shell/setup_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <future>

#include "host/common/daemon_update_status.hpp"
#include "host/common/home_fixture_for_tests.hpp"
#include "host/records/daemon_update.hpp"
#include "host/shell/connect_link.hpp"
#include "platform/files.hpp"
#include "testing/eventually.hpp"
#include "testing/recording_shell.hpp"
#include "testing/torn_files.hpp"

namespace quelby::shell {
namespace {

using namespace std::chrono_literals;
using platform::ManualClock;
using quelby::testing::RecordingShell;
using Steps = std::vector<std::string>;

// Notes what the hook starts without running it.
class RecordingRunner final : public TaskRunner {
 public:
  explicit RecordingRunner(Steps& steps) : steps_(steps) {}
  // The task is dropped, so a "start" entry shows only that the hook asked for it and at which
  // point in the order.
  void spawn(std::string name, std::function<void(std::stop_token)>) override {
    steps_.push_back("start " + name);
  }

 private:
  Steps& steps_;
};

// The handlers keep a reference to `steps`, so the list must outlive the returned services and
// whatever they are moved into.
SetupServices recording_services(Steps& steps) {
  SetupServices s;
  s.open_signal_store = [&](std::string_view v) { steps.push_back("signals " + std::string(v)); };
  s.record_error_signal = [&](std::string_view c) { steps.push_back("signal " + std::string(c)); };
  s.log_line = [&](std::string_view line) { steps.push_back("log " + std::string(line)); };
  s.clean_temporary_files = [&](std::stop_token) { steps.push_back("clean"); };
  s.migrate_coordinator_url = [&]() -> std::expected<void, std::string> {
    steps.push_back("migrate");
    return {};
  };
  s.app_config_dir = [&] {
    steps.push_back("config dir");
    return std::optional<std::filesystem::path>("/cfg");
  };
  s.ensure_login_item_default = [&](const std::filesystem::path& dir) {
    steps.push_back("login default " + dir.string());
  };
  s.is_linked_to_service = [&] {
    steps.push_back("linked?");
    return false;
  };
  // Building the tray asks for this state, so the entry marks where the tray step falls, even when
  // creating the tray then fails.
  s.tray.login_item_enabled = [&] {
    steps.push_back("tray");
    return false;
  };
  return s;
}

class SetupHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pending goal is kept outside the fixture, so it is emptied before and after each test;
    // otherwise a goal left by one test would show up in the next.
    take_pending_connect_goal();
    // The window exists before the hook runs, and the tests then look at whether the hook made it
    // visible. A failure here keeps the test body from running.
    ASSERT_TRUE(app_.create_window(*context_.window("main")));
  }
  void TearDown() override { take_pending_connect_goal(); }

  // The runner lives only for this call, which is enough because it keeps no task that could use
  // it later.
  std::expected<void, std::string> run(std::vector<std::string> args, SetupServices services) {
    RecordingRunner runner(steps_);
    return setup_app(app_, SetupContext{context_, std::move(args), std::move(services), nullptr,
                                        runner});
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.event + " " + e.payload);
    return out;
  }

  manifest::ApplicationContext context_ =
      manifest::build_application_context(manifest::WebAssetTable{});
  RecordingShell app_;
  Steps steps_;
};

TEST_F(SetupHookTest, StepsRunInOrder) {
  // Two links with different goals show which one is kept: the goal read at the end is that of the
  // first, business.
  ASSERT_TRUE(run({"Quelby Host", "quelbyhost://connect?goal=business", "quelbyhost://connect?goal=private_ai"},
                  recording_services(steps_)));
  // "clean" is missing although temp-cleanup is started, because the sweep belongs to the task and
  // not to the hook's own thread. The migration comes before the tray, and the config folder is
  // asked for before the login default that needs it.
  EXPECT_EQ(steps_, (Steps{"signals 0.2.557", "log Quelby Host 0.2.557 running",
                           "start temp-cleanup", "start voice-startup", "migrate", "tray", "start activity-poll",
                           "start cell-refresh", "start pack-sync", "start image-sync",
                           "start daemon-sync", "config dir", "login default /cfg",
                           "start update-schedule", "start auto-update", "linked?"}));
  // Shown by the hook, then again by the first link, whose goal is kept.
  EXPECT_EQ(events(), (Steps{"host-window://shown true", "host-window://shown true",
                             "host://connect-goal null"}));
  EXPECT_TRUE(app_.window("main")->visible);
  EXPECT_TRUE(app_.tray("main"));
  EXPECT_EQ(take_pending_connect_goal(), ConnectGoal::business);
}

// Runs the one task named on the program's own runner, and notes the others without running them.
class OneTaskRunner final : public TaskRunner {
 public:
  OneTaskRunner(std::string runs, Steps& steps) : runs_(std::move(runs)), steps_(steps) {}
  void spawn(std::string name, std::function<void(std::stop_token)> task) override {
    // The name is compared before it is moved into the thread runner; the other branch still needs
    // it whole.
    if (name == runs_) {
      threads_.spawn(std::move(name), std::move(task));
    } else {
      steps_.push_back("start " + name);
    }
  }
  void end(std::string_view name) override { threads_.end(name); }
  void stop_all() { threads_.stop_all(); }

 private:
  std::string runs_;
  Steps& steps_;
  ThreadTaskRunner threads_;
};

TEST_F(SetupHookTest, TheStartGoesOnWhileTheSweepOfTemporariesIsHeldAndTheExitEndsIt) {
  std::mutex held;
  std::condition_variable_any ended;
  std::atomic<bool> stopped = false;
  auto services = recording_services(steps_);
  // A sweep held as one of a folder crowded with names would hold it, until it is asked to stop.
  services.clean_temporary_files = [&](std::stop_token stop) {
    // The predicate is never true, so the wait ends only by the stop request or by the time limit.
    // The limit turns a stop that never comes into a failed check instead of a test that hangs.
    std::unique_lock lock(held);
    ended.wait_for(lock, stop, quelby::testing::eventually_limit, [] { return false; });
    // Tells the two endings apart: after a mere timeout this stays false and the last check fails.
    stopped = stop.stop_requested();
  };
  // Declared after the mutex, the condition variable and the flag, so it is destroyed before them
  // and joins its thread while the sweep's references are still valid. The replaced sweep does not
  // write to `steps_`, which leaves that list to the test's thread alone.
  OneTaskRunner runner("temp-cleanup", steps_);
  ASSERT_TRUE(setup_app(app_, SetupContext{context_, {"Quelby Host"}, std::move(services), nullptr, runner}));
  // The hook is back with the tray up and the window shown while the sweep still runs.
  EXPECT_FALSE(stopped.load());
  EXPECT_TRUE(app_.tray("main"));
  EXPECT_TRUE(app_.window("main")->visible);
  // With no link on the command line, the "linked?" question is not asked, so the list ends one
  // entry earlier than in StepsRunInOrder.
  EXPECT_EQ(steps_.back(), "start auto-update");
  // What the program does at exit: the sweep is asked to stop, and has ended when that returns
  // (before, it ran on until its work was done and the exit waited for it).
  runner.end("temp-cleanup");
  // The task has ended by now, so the flag is final. A sweep that had not begun when the stop was
  // asked for would find its token already stopped, leave the wait at once and set the flag as
  // well.
  EXPECT_TRUE(stopped.load());
}

TEST_F(SetupHookTest, BackgroundStartKeepsTheWindowHidden) {
  ASSERT_TRUE(run({"Quelby Host", "--background"}, {}));
  EXPECT_FALSE(app_.window("main")->visible);
  EXPECT_TRUE(app_.tray("main"));
  // Staying hidden also means that no shown event is sent to the interface.
  EXPECT_TRUE(events().empty());
}

TEST_F(SetupHookTest, MissingTrayFailsTheStartBeforeTheTasks) {
  app_.fail_next("create_tray", "no notification area");
  auto result = run({"Quelby Host"}, recording_services(steps_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no notification area");
  // Nothing is noted after the tray's own entry, so the config folder, the login default and the
  // later tasks were not reached.
  EXPECT_EQ(steps_.back(), "tray");
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "start temp-cleanup"), 1);
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "start voice-startup"), 1);
  // The total of two, with the two counts above, proves that temp-cleanup and voice-startup are
  // the only tasks started ahead of the tray.
  EXPECT_EQ(std::count_if(steps_.begin(), steps_.end(),
                          [](const std::string& s) { return s.starts_with("start "); }),
            2);
  EXPECT_FALSE(app_.window("main")->visible);
}

TEST_F(SetupHookTest, FailedMigrationIsReportedAndTheStartGoesOn) {
  auto services = recording_services(steps_);
  // This replacement does not note "migrate", so the failure is seen through the error signal
  // instead.
  services.migrate_coordinator_url = []() -> std::expected<void, std::string> {
    return std::unexpected("config is read-only");
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run({"Quelby Host"}, services));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "could not migrate host coordinator URL: config is read-only\n");
  auto signal = std::find(steps_.begin(), steps_.end(), "signal host_app.config.migrate_failed");
  ASSERT_NE(signal, steps_.end());
  // The signal is directly followed by the tray step: the failure is reported at once and costs no
  // later step.
  EXPECT_EQ(*(signal + 1), "tray");
}

// --- The loops, in virtual time ----------------------------------------------------------------

// Counts calls and stops the loop under test after a given number of them.
class ScriptedTasks : public BackgroundTasks {
 public:
  explicit ScriptedTasks(ManualClock& clock) : clock_(clock) {}

  // Counts the calls that go through note(), not loop rounds or sleeps.
  void stop_after(int calls) { stop_after_ = calls; }
  std::stop_token token() { return stop_.get_token(); }
  std::vector<std::chrono::seconds> times;  // virtual time of each call since the start
  std::vector<std::chrono::milliseconds> limits;
  // Gets the number of the check, counted from one, because `checks` is raised before the call.
  std::function<bool(int)> due = [](int) { return false; };
  // Gets the number of calls noted so far, so the first attempt is 0.
  std::function<bool(int)> fails = [](int) { return false; };
  int checks = 0;
  std::vector<bool> retrying_seen;

  // Notes only its limit. The procedure read of the same round does the counting, so a round
  // counts once.
  std::optional<records::Status> read_activity(std::chrono::milliseconds limit) override {
    limits.push_back(limit);
    return std::nullopt;
  }
  RunRead read_procedure_run(std::chrono::milliseconds limit) override {
    limits.push_back(limit);
    note();
    return RunRead::failed;
  }
  std::expected<std::string, std::string> sync_compute_packs() override {
    // Asked before note(), which lengthens `times` and would shift the attempt number by one.
    bool failed = fails(static_cast<int>(times.size()));
    note();
    if (failed) return std::unexpected("mirror down");
    return std::string("synced");
  }
  void sync_trained_model_releases() override {
    ++trained_model_steps;
    note();
  }
  int trained_model_steps = 0;
  bool linux_image_sync_due() override { return due(++checks); }
  void linux_image_sync() override { note(); }
  std::expected<void, std::string> host_daemon_sync_attempt() override {
    // Read during the attempt, since the loop has cleared the flag by the time it returns.
    retrying_seen.push_back(daemon_update_retrying().load());
    bool failed = fails(static_cast<int>(times.size()));
    note();
    if (failed) return std::unexpected("service busy");
    return {};
  }
  void scheduled_update_tick() override { note(); }
  void automatic_update_check() override { note(); }

 private:
  // The stop is asked for from inside the call, so the loop meets it only after the current step
  // returns.
  void note() {
    times.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.now_steady() - start_));
    if (static_cast<int>(times.size()) >= stop_after_) stop_.request_stop();
  }
  ManualClock& clock_;
  // Declared after `clock_` because members are initialised in that order and this one reads the
  // clock.
  platform::Clock::SteadyTime start_ = clock_.now_steady();
  std::stop_source stop_;
  // A bound for tests that set none: a loop that fails to end by itself is stopped after 1000
  // noted calls.
  int stop_after_ = 1000;
};

using Seconds = std::vector<std::chrono::seconds>;

TEST(BackgroundLoops, ActivityPollEverySevenHundredMillisecondsWithTwoSecondReads) {
  ManualClock clock;
  RecordingShell app;
  ScriptedTasks tasks(clock);
  tasks.stop_after(3);
  activity_poll_loop(app, tasks, clock, tasks.token());
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::Clock::Duration>{700ms, 700ms, 700ms}));
  // Three rounds of two reads give six limits of 2000 ms.
  EXPECT_EQ(tasks.limits, std::vector<std::chrono::milliseconds>(6, 2000ms));
}

TEST(BackgroundLoops, RuntimePackSyncOnceAtStartThenTrainedModelStepEveryFiveMinutes) {
  for (bool fail : {false, true}) {
    ManualClock clock;
    ScriptedTasks tasks(clock);
    tasks.stop_after(3);
    // Only the first pass, the pack synchronisation at 0 s, can fail. The times must be the same
    // in both runs, so a failure adds one signal but neither ends nor delays the trained-model
    // steps.
    tasks.fails = [fail](int pass) { return fail && pass == 0; };
    Steps signals;
    SetupServices services;
    services.record_error_signal = [&](std::string_view c) { signals.emplace_back(c); };
    runtime_pack_sync_loop(tasks, services, clock, tasks.token());
    EXPECT_EQ(tasks.times, (Seconds{0s, 300s, 600s}));
    EXPECT_EQ(tasks.trained_model_steps, 2);
    EXPECT_EQ(signals, fail ? Steps{"host_app.runtime_pack.sync_failed"} : Steps{});
  }
}

TEST(BackgroundLoops, RuntimePackSyncGivesTheWindowsAnswer) {
  BackgroundTasks tasks;
  EXPECT_EQ(tasks.sync_compute_packs().value(), "Windows compute runtimes are managed by the Host service");
}

TEST(BackgroundLoops, LinuxImageSyncAfterNinetySecondsThenWhenDueOrAfterThirtySixChecks) {
  ManualClock clock;
  ScriptedTasks tasks(clock);
  tasks.stop_after(3);
  tasks.due = [](int check) { return check == 5; };
  linux_image_sync_loop(tasks, clock, tasks.token());
  // The first run comes at 90 s. Check 5 is due, at 90 + 3000 = 3090 s, and restarts the count; 36
  // checks later, at check 41, the forced run comes at 90 + 24600 = 24690 s.
  EXPECT_EQ(tasks.times, (Seconds{90s, 90s + 5 * 600s, 90s + 41 * 600s}));
}

// The program's own loop body: on this platform each step only answers its text.
class StoppingImageTasks : public BackgroundTasks {
 public:
  explicit StoppingImageTasks(std::stop_source& stop) : stop_(stop) {}
  bool linux_image_sync_due() override {
    // One check past the forced run at the 36th, so the second line is written before the loop
    // ends.
    if (++checks == 37) stop_.request_stop();
    return BackgroundTasks::linux_image_sync_due();
  }
  int checks = 0;

 private:
  std::stop_source& stop_;
};

TEST(BackgroundLoops, LinuxImageLoopWritesThePlatformLineAtStartAndAfterSixHours) {
  ManualClock clock;
  std::stop_source stop;
  StoppingImageTasks tasks(stop);
  ::testing::internal::CaptureStderr();
  linux_image_sync_loop(tasks, clock, stop.get_token());
  const std::string line = "Linux image sync: Linux images are managed by the signed Host service on this platform\n";
  // Exactly two lines also show that the base class never called a sync due in between.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
  auto sleeps = clock.sleeps();
  // The 90 s delay and the 37 waits before the 37th check make 38 sleeps; index 36 is the wait
  // before the forced run.
  ASSERT_GE(sleeps.size(), 38u);
  EXPECT_EQ(sleeps[0], 90s);
  EXPECT_EQ(sleeps[36], 600s);
  EXPECT_FALSE(tasks.linux_image_blocked_by_disk_space());
}

class HostDaemonSync : public common::test::HomeFolderTest {};

// A failed update leaves its record behind; the loop only tries again while the record is there.
TEST_F(HostDaemonSync, TriesThreeTimesWhileTheFailureIsRecorded) {
  struct Case {
    std::function<bool(int)> fails;
    bool failure_recorded;
    Seconds times;
    std::vector<platform::Clock::Duration> sleeps;
    std::size_t signals;
  };
  const std::vector<Case> cases = {
      {[](int) { return false; }, true, {0s}, {}, 0},
      {[](int attempt) { return attempt < 2; }, true, {0s, 120s, 720s}, {120s, 600s}, 2},
      {[](int) { return true; }, true, {0s, 120s, 720s}, {120s, 600s}, 3},
      // The record went away during the first wait: no second attempt, settled after the wait.
      {[](int) { return true; }, false, {0s}, {120s}, 1},
  };
  for (const auto& c : cases) {
    auto record_path = common::daemon_update_failure_path();
    ASSERT_TRUE(record_path);
    // The cases share one record path, so the record of the case before must go first.
    std::filesystem::remove(*record_path);
    if (c.failure_recorded) {
      std::filesystem::create_directories(record_path->parent_path());
      records::DaemonUpdateFailure failure;
      failure.revision = "abc123";
      failure.detail = "service busy";
      ASSERT_TRUE(platform::write_file_atomic(*record_path, records::daemon_update_failure_to_json(failure)));
      // Makes sure the record can be read back, so that a case with a record does not quietly run
      // as one without.
      ASSERT_TRUE(common::read_daemon_update_failure());
    }
    ManualClock clock;
    RecordingShell app;
    ScriptedTasks tasks(clock);
    tasks.fails = c.fails;
    Steps signals;
    SetupServices services;
    services.record_error_signal = [&](std::string_view code) { signals.emplace_back(code); };
    host_daemon_sync_loop(app, tasks, services, clock, tasks.token());
    EXPECT_EQ(tasks.times, c.times);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    // The parentheses matter: they build a list of `c.signals` equal entries, one for each failed
    // attempt.
    EXPECT_EQ(signals, Steps(c.signals, "host_app.daemon.sync_failed"));
    EXPECT_EQ(tasks.retrying_seen, std::vector<bool>(c.times.size(), true));
    EXPECT_FALSE(daemon_update_retrying().load());
    // One settled event is sent however the attempts went, and the retrying flag is down again by
    // then.
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].event, "daemon-update://settled");
  }
}

// A failure record that reads but does not parse is a failure still recorded: the loop tries all
// three times and leaves the record as it is.
TEST_F(HostDaemonSync, ATornFailureRecordKeepsTheLoopTryingAndIsLeftAsItIs) {
  auto record_path = common::daemon_update_failure_path();
  ASSERT_TRUE(record_path);
  std::filesystem::create_directories(record_path->parent_path());
  records::DaemonUpdateFailure failure;
  failure.revision = "abc123";
  failure.detail = "service busy";
  // The second argument is well-formed JSON whose revision is a list instead of a string, to cover
  // a record that is whole but has the wrong shape.
  for (const auto& torn :
       quelby::testing::torn_files(records::daemon_update_failure_to_json(failure), R"({"revision":["abc123"]})")) {
    SCOPED_TRACE(torn.what);
    quelby::testing::put_torn(*record_path, torn.bytes);
    ManualClock clock;
    RecordingShell app;
    ScriptedTasks tasks(clock);
    tasks.fails = [](int) { return true; };
    SetupServices services;
    services.record_error_signal = [](std::string_view) {};
    host_daemon_sync_loop(app, tasks, services, clock, tasks.token());
    EXPECT_EQ(tasks.times, (Seconds{0s, 120s, 720s}));
    // Compared byte by byte, so rewriting the record would fail the test just as removing it
    // would.
    EXPECT_EQ(quelby::testing::bytes_of(*record_path), torn.bytes);
  }
}

TEST(BackgroundLoops, UpdateScheduleTicksEveryMinute) {
  ManualClock clock;
  ScriptedTasks tasks(clock);
  tasks.stop_after(3);
  scheduled_update_loop(tasks, clock, tasks.token());
  // The first tick comes after a full interval, not at the start.
  EXPECT_EQ(tasks.times, (Seconds{60s, 120s, 180s}));
}

TEST(BackgroundLoops, AutomaticUpdatesStartAfterTheProcessSpreadThenHourly) {
  EXPECT_EQ(automatic_update_first_delay(0), 120s);
  EXPECT_EQ(automatic_update_first_delay(299), 419s);
  // The spread is the process id modulo 300 added to 120 s: 4242 leaves 42, which gives 162 s, and
  // 299 gives the longest delay, 419 s.
  EXPECT_EQ(automatic_update_first_delay(4242), 162s);
  ManualClock clock;
  ScriptedTasks tasks(clock);
  tasks.stop_after(3);
  automatic_update_loop(tasks, 4242, clock, tasks.token());
  EXPECT_EQ(tasks.times, (Seconds{162s, 3762s, 7362s}));
}

TEST(BackgroundLoops, CellSupervisorRefreshReportsOnStandardError) {
  struct Refresh : BackgroundTasks {
    std::expected<std::optional<std::string>, std::string> answer;
    std::expected<std::optional<std::string>, std::string> refresh_cell_supervisor() override {
      return answer;
    }
  } tasks;
  const std::vector<std::pair<std::expected<std::optional<std::string>, std::string>, std::string>>
      cases = {{std::optional<std::string>("r42"), "Vizavuru Dizo supervisor revision: r42\n"},
               {std::optional<std::string>(), ""},
               {std::unexpected("no config"), "Vizavuru Dizo supervisor refresh failed: no config\n"}};
  for (const auto& [answer, line] : cases) {
    tasks.answer = answer;
    ::testing::internal::CaptureStderr();
    cell_supervisor_refresh_task(tasks);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  }
}

}  // namespace
}  // namespace quelby::shell
