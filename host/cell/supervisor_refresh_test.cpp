// Refresh, runtime rewrites, removal and reset against the real supervisor that the machine's
// Task Scheduler stand-in starts (this test executable in its supervisor mode).
#include "testing/eventually.hpp"
#include "host/cell/supervisor_refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <fstream>
#include <functional>
#include <thread>

#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/served_cell_replacement.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "platform/clock.hpp"
#include "platform/pipe.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/shown_language.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::CellReleaseIdentity;
using records::CellSupervisorConfig;
using records::CellSupervisorStatus;
using ::testing::HasSubstr;
using test_support::kRevisionA;
using test_support::kRevisionB;

// A supervisor of another build on the account's pipe: it answers `answers` requests with the
// status and the code given, then goes away.
class FakeSupervisor {
 public:
  FakeSupervisor(CellSupervisorStatus status, int code, int answers) {
    auto listener = serve_supervisor_pipe(*supervisor_pipe_name());
    if (!listener) return;
    listening_ = true;
    thread_ = std::thread([this, status, code, answers, l = std::move(*listener)]() mutable {
      for (int served = 0; served < answers && !stop_;) {
        auto connection = accept_supervisor_connection(l);
        if (!connection || !*connection) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        if (auto request = read_supervisor_request(**connection)) {
          seen_.push_back(request->method + " " + request->path);
          write_supervisor_response(**connection, code, status);
          ++served;
        }
      }
    });
  }
  ~FakeSupervisor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }
  void wait_done() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> seen() {
    wait_done();
    return seen_;
  }

 private:
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::string> seen_;
  std::thread thread_;
};

class SupervisorRefreshTest : public test_support::StandInCellTest {
 protected:
  void TearDown() override {
    if (auto name = supervisor_task_name()) (void)platform::end_task(*name);
    StandInCellTest::TearDown();
  }
  std::string task_name() { return supervisor_task_name().value_or(""); }
  CellSupervisorStatus status_of(const CellSupervisorConfig& c, std::string revision) {
    CellSupervisorStatus s = initial_status(c);
    s.supervisor_revision = std::move(revision);
    s.ready = true;
    s.state = "ready";
    s.updated_at = 1;
    return s;
  }
  static CellSupervisorStatus initial_status(const CellSupervisorConfig& c) {
    CellSupervisorStatus s;
    s.schema = 1;
    s.cell_id = c.cell_id;
    s.generation = c.generation;
    s.runtime_release = c.runtime_release;
    s.coordinator_revision = c.coordinator_revision;
    return s;
  }
  CellReleaseIdentity release(std::string name, std::uint64_t level) {
    return CellReleaseIdentity{std::move(name), kRevisionB, "2026-07-22.3", 9, level, 2, 1};
  }
  // Whether the supervisor's task is registered and enabled (its end or stop is not looked at).
  bool task_enabled() {
    auto task = platform::query_task(task_name());
    return task && task->enabled;
  }
  // What `op` answers while the rename of `path` (its old name or its new) fails with `error`.
  template <typename Op>
  static auto with_failing_rename(const fs::path& path, int error, Op op) {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = path.string() + "$", .error = error, .kind = quelby::testing::FileStepKind::rename});
    return op();
  }
  // A served Cell's supervisor running, with the setup state and the copy a replacement keeps.
  CellSupervisorConfig served_cell_kept() {
    install_runtime("cell-1.0", kRevisionA, "ready-after-ms 0\n");
    const CellSupervisorConfig config = base_config();
    EXPECT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
    std::ofstream(*records::setup_state_path()) << "{\"served\":true}";
    auto kept = keep_served_cell(config.cell_id);
    EXPECT_TRUE(kept) << kept.error().text;
    return config;
  }
  // A dark target's supervisor installed (`before` run after the install), then its reset asked
  // while the supervisor's pipe cannot be looked at (its folder open to others beyond its mode).
  std::expected<void, foundation::NativeError> reset_while_the_stop_cannot_be_told(
      const CellSupervisorConfig& config, const std::function<void()>& before = {}) {
    install_runtime("cell-1.0", kRevisionA, "ready-after-ms 0\n");
    EXPECT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
    if (before) before();
    auto folder = platform::account_pipe_folder(::geteuid());
    EXPECT_TRUE(folder && *folder);
    if (!folder || !*folder) return {};
    EXPECT_EQ(::chmod((*folder)->c_str(), 0775), 0);
    auto reset = reset_cancelled_target(config.cell_id, config.generation);
    ::chmod((*folder)->c_str(), 0755);
    return reset;
  }
};

TEST_F(SupervisorRefreshTest, NothingToRefreshWithoutAConfiguration) {
  auto refreshed = refresh_cell_supervisor();
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  EXPECT_FALSE(*refreshed);
  EXPECT_FALSE(platform::query_task(task_name()));
}

TEST_F(SupervisorRefreshTest, AnOlderBuildsSupervisorIsReplacedAndTheCurrentOneLeftAlone) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 200\n");
  const CellSupervisorConfig config = base_config();
  prepare(config);
  {
    // Same Cell and release, another build: the task is registered again for this executable.
    FakeSupervisor older(status_of(config, "0000000"), 200, 1);
    ASSERT_TRUE(older.listening());
    const std::uint64_t start = unix_now_secs();
    auto refreshed = refresh_cell_supervisor();
    EXPECT_EQ(older.seen(), std::vector<std::string>{"GET /status"});
    ASSERT_TRUE(refreshed && *refreshed) << (refreshed ? "none" : refreshed.error().text);
    EXPECT_EQ((*refreshed)->supervisor_revision, supervisor_build_revision());
    EXPECT_TRUE((*refreshed)->ready);
    EXPECT_GE((*refreshed)->updated_at, start);
  }
  ASSERT_TRUE(platform::task_instance_running(task_name()));
  const auto first_child = live_supervisor_status(test_support::wide_client_limits())->child_pid;

  // This build's supervisor serving the configuration: returned as it is, the task untouched.
  auto again = refresh_cell_supervisor();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->child_pid, first_child);
  EXPECT_EQ(live_supervisor_status(test_support::wide_client_limits())->child_pid, first_child);
}

TEST_F(SupervisorRefreshTest, ARefreshThatNeverConvergesTimesOutAndANotReadySupervisorIsLeftAlone) {
  install_runtime("cell-1.0", kRevisionA, "not-ready\n");
  const CellSupervisorConfig config = base_config();
  prepare(config);
  // A stale status file that claims everything is fine does not count.
  CellSupervisorStatus stale = status_of(config, std::string(supervisor_build_revision()));
  ASSERT_TRUE(records::write_supervisor_status_file(stale));

  platform::ManualClock clock;
  auto timed_out = refresh_cell_supervisor(clock);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code.value_or(""), "native.cell_supervisor.refresh_timeout");
  EXPECT_EQ(timed_out.error().text, "Vizavuru Dizo supervisor update did not converge before the health deadline");
  ASSERT_TRUE(platform::task_instance_running(task_name()));

  // The supervisor runs this build and this configuration, not ready: returned without a new task.
  ASSERT_TRUE(quelby::testing::eventually([] { return live_supervisor_status(test_support::wide_client_limits()).has_value(); }));
  auto again = refresh_cell_supervisor(clock);
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().text);
  EXPECT_FALSE((*again)->ready);
}

TEST_F(SupervisorRefreshTest, RuntimeRewritesRefuseAChangedFileAndKeepTheDiskFloor) {
  CellSupervisorConfig config = base_config();
  config.disk_min_release_level = 5;
  config.switch_deadline = 123;
  config.fallback_runtime_release = "cell-0.9";
  config.fallback_coordinator_revision = kRevisionA;
  config.fallback_coordinator_schema_version = "2026-07-22.2";
  config.fallback_release_level = 1;
  config.migration_mode = "off";
  prepare(config);

  ASSERT_TRUE(set_supervisor_runtime(config, release("cell-2.0", 7)));
  auto steady = load_cell_supervisor_config();
  ASSERT_TRUE(steady);
  EXPECT_EQ(steady->runtime_release, "cell-2.0");
  EXPECT_EQ(steady->coordinator_revision, kRevisionB);
  EXPECT_EQ(steady->coordinator_schema_version, "2026-07-22.3");
  EXPECT_EQ(steady->runtime_sequence, 9u);
  EXPECT_EQ(steady->runtime_release_level, 7u);
  EXPECT_EQ(steady->runtime_min_release_level, 2u);
  EXPECT_EQ(steady->disk_min_release_level, 5u);
  EXPECT_FALSE(steady->switch_deadline);
  EXPECT_EQ(steady->fallback_runtime_release, "");
  EXPECT_EQ(steady->fallback_release_level, 0u);

  // The caller's copy is now out of date.
  EXPECT_EQ(set_supervisor_runtime(config, release("cell-3.0", 8)).error().text,
            "the Vizavuru Dizo config changed during the runtime switch");

  ASSERT_TRUE(stage_runtime_switch_trial(*steady, release("cell-3.0", 8), release("cell-2.0", 7), 999, 3));
  auto trial = load_cell_supervisor_config();
  EXPECT_EQ(trial->runtime_release, "cell-3.0");
  EXPECT_EQ(trial->fallback_runtime_release, "cell-2.0");
  EXPECT_EQ(trial->fallback_release_level, 7u);
  EXPECT_EQ(trial->disk_min_release_level, 5u);  // 3 is below the file's floor
  EXPECT_EQ(trial->switch_deadline, 999u);
  // A Cell under trial is not serving normally.
  EXPECT_EQ(stage_runtime_switch_trial(*trial, release("cell-4.0", 9), std::nullopt, 1000, 6).error().text,
            "the Vizavuru Dizo is not serving normally");

  ASSERT_TRUE(set_supervisor_runtime(*trial, release("cell-3.0", 8)));
  ASSERT_TRUE(stage_runtime_switch_trial(*load_cell_supervisor_config(), release("cell-4.0", 9), std::nullopt, 1000, 6));
  auto bare = load_cell_supervisor_config();
  EXPECT_EQ(bare->fallback_runtime_release, "");
  EXPECT_EQ(bare->fallback_coordinator_revision, "");
  EXPECT_EQ(bare->fallback_coordinator_schema_version, "");
  EXPECT_EQ(bare->fallback_release_level, 0u);
  EXPECT_EQ(bare->disk_min_release_level, 6u);
}

TEST_F(SupervisorRefreshTest, ASwitchRewritesThenAsksTheSupervisorToReload) {
  const CellSupervisorConfig config = base_config();
  prepare(config);
  {
    FakeSupervisor refusing(status_of(config, "x"), 400, 1);
    auto failed = switch_supervisor_runtime(config, release("cell-2.0", 7));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code.value_or(""), "native.cell_supervisor.rejected");
    EXPECT_EQ(refusing.seen(), std::vector<std::string>{"POST /reload"});
  }
  // The rewrite stays even though the reload was refused.
  EXPECT_EQ(load_cell_supervisor_config()->runtime_release, "cell-2.0");
  CellSupervisorConfig now = *load_cell_supervisor_config();
  FakeSupervisor accepting(status_of(now, "x"), 200, 1);
  EXPECT_TRUE(switch_supervisor_runtime(now, release("cell-3.0", 8)));
  EXPECT_EQ(load_cell_supervisor_config()->runtime_release, "cell-3.0");
}

// A configuration that cannot be looked at (here: the cells root a link that names itself) is no
// configuration gone: the Cell is never answered as drained for its data's removal.
TEST_F(SupervisorRefreshTest, AConfigurationThatCannotBeLookedAtIsNoDrainedCell) {
  const fs::path cells = records::supervisor_cells_root().value();
  fs::remove_all(cells);
  fs::create_directories(cells.parent_path());
  fs::create_symlink(cells, cells);
  auto checked = check_local_cell_drained("cell_abc");
  EXPECT_FALSE(checked.has_value()) << "a Cell whose configuration could not be looked at was answered as drained";
  fs::remove(cells);
}

TEST_F(SupervisorRefreshTest, RemovalOfADrainedCellStaysInsideTheCellsRoot) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 200\n");
  CellSupervisorConfig config = base_config();
  ASSERT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));

  for (const std::string& bad : std::vector<std::string>{std::string("cell-x"), std::string("cell_") + std::string(124, 'a'), std::string("x")})
    EXPECT_EQ(remove_local_cell(bad).error().code.value_or(""), "native.cell_supervisor.invalid_identifier") << bad;
  EXPECT_EQ(remove_local_cell(config.cell_id).error().code.value_or(""), "native.cell_supervisor.not_drained");
  EXPECT_EQ(remove_local_cell("cell_").error().code.value_or(""), "native.cell_supervisor.not_drained");

  config.migration_mode = "source";
  config.accept_new_sessions = false;
  config.accept_agent_tunnels = false;
  ASSERT_TRUE(write_cell_supervisor_config(config));
  // What the removal must not reach: a folder outside linked in as "backups", and unlisted files.
  const fs::path outside = root() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file") << "x";
  fs::create_directory_symlink(outside, cells_root() / "backups");
  std::ofstream(cells_root() / "setup.json") << "{}";
  std::ofstream(cells_root() / "runtime-target.json") << "{}";
  ASSERT_TRUE(store_cell_secrets("cell_other", records::test_support::complete_test_secrets()));

  auto removed = remove_local_cell(config.cell_id);
  ASSERT_TRUE(removed) << removed.error().text;
  for (const char* gone : {"instances", "runtimes", "backups", "logs", "supervisor.json", "supervisor-status.json",
                           "supervisor-task.xml", "identities/cell_stand1.dpapi"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(cells_root() / gone))) << gone;
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  EXPECT_TRUE(fs::exists(cells_root() / "setup.json"));
  EXPECT_TRUE(fs::exists(cells_root() / "runtime-target.json"));
  EXPECT_TRUE(load_cell_secrets("cell_other"));
  EXPECT_FALSE(platform::query_task(task_name()));
  EXPECT_FALSE(account_supervisor_pipe_present());

  // Again, with supervisor.json already gone: the drain check is skipped and the rest goes.
  std::ofstream(cells_root() / "runtime-status.json") << "{}";
  ASSERT_TRUE(remove_local_cell(config.cell_id));
  EXPECT_FALSE(fs::exists(cells_root() / "runtime-status.json"));
}

// A migration target: loopback only, dark.
CellSupervisorConfig dark_target(CellSupervisorConfig config) {
  config.migration_mode = "target";
  config.accept_new_sessions = false;
  config.accept_agent_tunnels = false;
  return config;
}

// A migration source drained: it takes no session or tunnel.
CellSupervisorConfig drained_source(CellSupervisorConfig config) {
  config = dark_target(std::move(config));
  config.migration_mode = "source";
  return config;
}

TEST_F(SupervisorRefreshTest, ResetOfACancelledTargetRefusesLinksAndKeepsTheSecrets) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 200\n");
  const CellSupervisorConfig config = dark_target(base_config());
  ASSERT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
  ASSERT_TRUE(account_supervisor_pipe_present());

  EXPECT_EQ(reset_cancelled_target(config.cell_id, 0).error().code.value_or(""),
            "native.cell_supervisor.invalid_cancelled_target");
  EXPECT_EQ(reset_cancelled_target("cell-x", 1).error().code.value_or(""),
            "native.cell_supervisor.invalid_cancelled_target");
  EXPECT_EQ(reset_cancelled_target(config.cell_id, config.generation + 1).error().code.value_or(""),
            "native.cell_supervisor.not_cancelled_target");

  // The Cell's folder swapped for a link to somewhere else: refused, nothing deleted.
  const fs::path instance = cells_root() / "instances" / config.cell_id;
  const fs::path moved = root() / "elsewhere";
  fs::rename(instance, moved);
  fs::create_directory_symlink(moved, instance);
  auto unsafe = reset_cancelled_target(config.cell_id, config.generation);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().code.value_or(""), "native.cell_supervisor.unsafe_target_path");
  EXPECT_TRUE(fs::exists(moved / "data"));
  EXPECT_TRUE(fs::exists(cells_root() / "supervisor.json"));
  // Nothing was reset: the supervisor that was stopped first runs again.
  EXPECT_TRUE(task_enabled());
  EXPECT_TRUE(quelby::testing::eventually([] { return account_supervisor_pipe_present(); }));

  fs::remove(instance);
  fs::rename(moved, instance);
  ASSERT_TRUE(reset_cancelled_target(config.cell_id, config.generation));
  EXPECT_FALSE(fs::exists(instance));
  for (const char* gone : {"supervisor-task.xml", "supervisor.json", "supervisor-status.json"})
    EXPECT_FALSE(fs::exists(cells_root() / gone)) << gone;
  EXPECT_FALSE(platform::query_task(task_name()));
  EXPECT_TRUE(load_cell_secrets(config.cell_id));
  EXPECT_TRUE(fs::exists(cells_root() / "runtimes" / "cell-1.0"));
}

// A supervisor whose pipe cannot be looked at (its folder open to others beyond its mode) is not
// taken for stopped: the reset refuses, saying the stop could not be told, and wipes nothing.
TEST_F(SupervisorRefreshTest, ResetRefusesWhileTheSupervisorsStopCannotBeTold) {
  const CellSupervisorConfig config = dark_target(base_config());
  auto refused = reset_while_the_stop_cannot_be_told(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.value_or(""), "native.cell_supervisor.stop_not_known")
      << "a stop that could not be told was said as a supervisor that kept running";
  EXPECT_TRUE(fs::exists(cells_root() / "instances" / config.cell_id / "data"));
  EXPECT_TRUE(fs::exists(cells_root() / "supervisor.json"));
  // Nothing was reset, so the supervisor's task is back as it was: left disabled, the Cell whose
  // supervisor the stop ended would have none until the next reset or give-back.
  auto task = platform::query_task(task_name());
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_TRUE(task->enabled) << "a reset refused at the stop left the supervisor's task disabled";
}

// An installation's kept set that waits for the next start keeps the task disabled over the refused
// reset: a supervisor started now would run on a mix of the two sets, and the next start puts the
// kept set's own task back.
TEST_F(SupervisorRefreshTest, AResetRefusedAtTheStopLeavesTheTaskToAKeptInstallationsRepair) {
  const CellSupervisorConfig config = dark_target(base_config());
  const fs::path kept = cells_root() / "supervisor-install";
  auto refused = reset_while_the_stop_cannot_be_told(config, [&] {
    fs::create_directories(kept);
    std::ofstream(kept / "in-progress") << "1 0\n" << config.cell_id << "\n\n";
  });
  ASSERT_FALSE(refused);
  auto task = platform::query_task(task_name());
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_FALSE(task->enabled) << "the task was started again over a kept installation's set";
  fs::remove_all(kept);
}

// A Cell that has served here, later set back as a dark target (by a replayed election, say):
// the reset refuses before it stops anything, and the data and configuration stay.
TEST_F(SupervisorRefreshTest, ResetRefusesADataHomeThatHasServed) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 0\n");
  const CellSupervisorConfig config = dark_target(base_config());
  ASSERT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
  const fs::path data = cells_root() / "instances" / config.cell_id / "data";
  std::ofstream(data / "owner-note.txt") << "kept";
  ASSERT_TRUE(record_cell_served(config.cell_id, config.generation));

  auto refused = reset_cancelled_target(config.cell_id, config.generation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.value_or(""), "native.cell_supervisor.target_has_served");
  EXPECT_TRUE(account_supervisor_pipe_present());
  EXPECT_EQ(test_support::slurp(data / "owner-note.txt"), "kept");
  EXPECT_TRUE(fs::exists(cells_root() / "supervisor.json"));
}

// What this host has run the Cell at: the note, or a configuration of it that is not a dark target.
TEST_F(SupervisorRefreshTest, TheLiveGenerationComesFromTheNoteOrAServingConfiguration) {
  CellSupervisorConfig config = base_config();
  EXPECT_EQ(live_cell_generation(config.cell_id).value(), std::nullopt);
  struct Case {
    const char* mode;
    std::optional<std::uint64_t> noted;
    std::optional<std::uint64_t> live;
  };
  const std::uint64_t g = config.generation;
  for (const Case& c : {Case{"target", std::nullopt, std::nullopt}, Case{"off", std::nullopt, g},
                        Case{"source", std::nullopt, g}, Case{"target", g - 1, g - 1}, Case{"off", g + 2, g + 2}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + (c.noted ? std::to_string(*c.noted) : "-"));
    fs::remove_all(cells_root() / "instances");
    config.migration_mode = c.mode;
    prepare(config);
    if (c.noted) {
      ASSERT_TRUE(record_cell_served(config.cell_id, *c.noted));
      // Whatever the umask: the note and its folder are the owner's alone.
      const fs::path note = cells_root() / "instances" / config.cell_id / "served-generation";
      EXPECT_EQ(fs::status(note).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
      EXPECT_EQ(fs::status(note.parent_path()).permissions() & fs::perms::others_all, fs::perms::none);
    }
    EXPECT_EQ(live_cell_generation(config.cell_id).value(), c.live);
    EXPECT_EQ(live_cell_generation("cell_other").value(), std::nullopt);
  }
  // A note that is not a generation, or not a regular file, is refused (without waiting on a
  // FIFO), never read as none.
  const fs::path note = cells_root() / "instances" / config.cell_id / "served-generation";
  std::ofstream(note) << "five";
  EXPECT_FALSE(served_cell_generation(config.cell_id));
  fs::remove(note);
  ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
  EXPECT_FALSE(served_cell_generation(config.cell_id));
  EXPECT_FALSE(live_cell_generation(config.cell_id));
}

TEST_F(SupervisorRefreshTest, ResetWithoutTheInstanceFolderStillRemovesTheFilesAndTask) {
  const CellSupervisorConfig config = dark_target(base_config());
  prepare(config);
  std::ofstream(cells_root() / "supervisor-task.xml") << "x";
  ASSERT_TRUE(reset_cancelled_target(config.cell_id, config.generation));
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor.json"));
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-task.xml"));
}

// A reset refused after the stop but before the target's folder went changed nothing: whatever the
// refusal (a link for the target, a look that failed, a rename aside refused), the supervisor's task
// is given back and the supervisor runs the target again.
TEST_F(SupervisorRefreshTest, AResetRefusedBeforeTheTargetGoesGivesTheSupervisorBack) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 0\n");
  const CellSupervisorConfig config = dark_target(base_config());
  ASSERT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
  const fs::path target = cells_root() / "instances" / config.cell_id;
  struct Case {
    const char* what;
    quelby::testing::FileFault fault;
  };
  const Case cases[] = {
      {"the look at the instances folder fails",
       {.nth = 1, .text = "/instances$", .error = EACCES, .looks = true}},
      {"the target cannot be renamed aside",
       {.nth = 1, .text = target.string() + "$", .error = EBUSY, .kind = quelby::testing::FileStepKind::rename}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(quelby::testing::eventually([] { return account_supervisor_pipe_present(); }));
    std::expected<void, foundation::NativeError> refused;
    {
      quelby::testing::FileFaultScope fault(c.fault);
      refused = reset_cancelled_target(config.cell_id, config.generation);
    }
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text, ::testing::Not(HasSubstr("stays")));
    EXPECT_TRUE(fs::exists(target / "data"));
    EXPECT_TRUE(fs::exists(cells_root() / "supervisor.json"));
    EXPECT_TRUE(task_enabled()) << "a reset refused before anything went left the supervisor's task disabled";
  }
}

// A reset cut short once the target's data is gone cannot give the target back: its supervisor stays
// stopped, the answer says what is left and what finishes it, and the reset asked again does.
TEST_F(SupervisorRefreshTest, AResetCutShortAfterTheTargetWentSaysWhatFinishesIt) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 0\n");
  const CellSupervisorConfig config = dark_target(base_config());
  ASSERT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
  auto cut = with_failing_rename(cells_root() / "supervisor.json", EIO,
                                 [&] { return reset_cancelled_target(config.cell_id, config.generation); });
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().text, HasSubstr("stays stopped"));
  EXPECT_THAT(cut.error().text, HasSubstr("discarding it again finishes the reset"));
  EXPECT_FALSE(fs::exists(cells_root() / "instances" / config.cell_id));
  EXPECT_FALSE(task_enabled()) << "a supervisor was started over the removed target";
  auto finished = reset_cancelled_target(config.cell_id, config.generation);
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor.json"));
  EXPECT_FALSE(platform::query_task(task_name()));
}

// The removal of a drained Cell held elsewhere now: a failure after its stop leaves it unserved, says
// so, and the removal run again finishes.
TEST_F(SupervisorRefreshTest, ARemovalOfADrainedCellCutShortSaysItsCopyIsNoLongerServed) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 0\n");
  const CellSupervisorConfig config = drained_source(base_config());
  ASSERT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
  for (const char* step : {"supervisor-task.xml", "instances"}) {
    SCOPED_TRACE(step);
    auto cut = with_failing_rename(cells_root() / step, EBUSY, [&] { return remove_local_cell(config.cell_id); });
    ASSERT_FALSE(cut);
    EXPECT_THAT(cut.error().text, HasSubstr("the drained copy is no longer served here"));
    EXPECT_FALSE(task_enabled());
  }
  ASSERT_TRUE(remove_local_cell(config.cell_id));
  EXPECT_FALSE(fs::exists(cells_root() / "instances"));
}

// The removal of a drained Cell whose supervisor task the task tool will not take away: a task
// neither disabled nor deleted would start the removed Cell's supervisor again at the next sign-in,
// so the removal removes nothing of the copy and says so, and run again once the tool answers it
// removes the copy and the task. A task only disabled, or only deleted, starts nothing: the removal
// goes on.
TEST_F(SupervisorRefreshTest, ARemovalWhoseTaskStaysEnabledRemovesNothingAndSaysSo) {
  const CellSupervisorConfig config = drained_source(base_config());
  struct Case {
    std::vector<std::string> refused;
    bool removed;
    bool task_left;  // registered (disabled) after a removal that went on
  };
  const Case cases[] = {
      {{"/Change", "/Delete"}, false, true},
      {{"/Delete"}, true, true},
      {{"/Change"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.refused));
    install_runtime("cell-1.0", kRevisionA, "ready-after-ms 0\n");
    ASSERT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
    refuse_schtasks(c.refused);
    auto removed = remove_local_cell(config.cell_id);
    mend_schtasks();
    if (c.removed) {
      ASSERT_TRUE(removed) << removed.error().text;
      EXPECT_FALSE(fs::exists(cells_root() / "supervisor.json"));
      EXPECT_EQ(platform::query_task(task_name()).has_value(), c.task_left);
      EXPECT_FALSE(task_enabled()) << "the removed Cell's supervisor task was left enabled";
      EXPECT_TRUE(quelby::testing::eventually([] { return !account_supervisor_pipe_present(); }))
          << "the removed Cell's supervisor still runs";
      continue;
    }
    ASSERT_FALSE(removed) << "a removal that left the supervisor's task enabled was answered as done";
    EXPECT_EQ(removed.error().code.value_or(""), "native.cell_supervisor.task_left_enabled");
    EXPECT_THAT(removed.error().text, HasSubstr("ERROR: Access is denied."));
    EXPECT_THAT(removed.error().text, HasSubstr("nothing of the drained copy was removed"));
    // The sentence says what could not be done; the tool's words stand in it once, and no English step
    // of the host's own stands in the owner's language.
    EXPECT_THAT(removed.error().text, HasSubstr("could be neither disabled (ERROR: Access is denied.) nor deleted "
                                                "(ERROR: Access is denied.)"));
    EXPECT_THAT(foundation::localize_in_language(removed.error(), foundation::native_catalog(), "de"),
                HasSubstr("konnte weder deaktiviert (ERROR: Access is denied.) noch gelöscht (ERROR: Access is "
                          "denied.) werden"));
    EXPECT_TRUE(task_enabled());
    EXPECT_TRUE(fs::exists(cells_root() / "supervisor.json"));
    EXPECT_TRUE(fs::exists(cells_root() / "instances" / config.cell_id));
    EXPECT_TRUE(load_cell_secrets(config.cell_id));
    auto again = remove_local_cell(config.cell_id);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_FALSE(platform::query_task(task_name()));
    EXPECT_FALSE(fs::exists(cells_root() / "instances"));
    EXPECT_FALSE(load_cell_secrets(config.cell_id));
  }
}

// A reset whose stop cannot disable the supervisor's task resets nothing: the task, as it was, would
// start the supervisor again over the target being wiped. Its answer says so, and the reset asked
// once the tool answers goes through. A task only its delete leaves, past the wipe, was disabled by
// the stop and starts nothing.
TEST_F(SupervisorRefreshTest, AResetWhoseTaskCannotBeDisabledResetsNothing) {
  const CellSupervisorConfig config = dark_target(base_config());
  for (const std::string refused : {"/Change", "/Delete"}) {
    SCOPED_TRACE(refused);
    install_runtime("cell-1.0", kRevisionA, "ready-after-ms 0\n");
    ASSERT_TRUE(install_cell_supervisor(config, records::test_support::complete_test_secrets()));
    // Its run ended (the task still enabled): nothing but the task would bring the supervisor back.
    ASSERT_TRUE(platform::end_task(task_name()));
    ASSERT_TRUE(quelby::testing::eventually([] { return !account_supervisor_pipe_present(); }));
    refuse_schtasks({refused});
    auto reset = reset_cancelled_target(config.cell_id, config.generation);
    mend_schtasks();
    if (refused == "/Delete") {
      ASSERT_TRUE(reset) << reset.error().text;
      EXPECT_FALSE(fs::exists(cells_root() / "instances" / config.cell_id));
      EXPECT_TRUE(platform::query_task(task_name()));
      EXPECT_FALSE(task_enabled()) << "a task was left enabled over the wiped target";
      continue;
    }
    ASSERT_FALSE(reset) << "a reset went on under a task that could not be disabled";
    EXPECT_EQ(reset.error().code.value_or(""), "native.cell_supervisor.task_not_disabled");
    EXPECT_THAT(reset.error().text, HasSubstr("ERROR: Access is denied."));
    EXPECT_THAT(foundation::localize_in_language(reset.error(), foundation::native_catalog(), "de"),
                HasSubstr("konnte nicht deaktiviert werden (ERROR: Access is denied.), daher"));
    EXPECT_TRUE(fs::exists(cells_root() / "instances" / config.cell_id / "data"));
    EXPECT_TRUE(fs::exists(cells_root() / "supervisor.json"));
    EXPECT_TRUE(task_enabled());
    auto again = reset_cancelled_target(config.cell_id, config.generation);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_FALSE(fs::exists(cells_root() / "instances" / config.cell_id));
    EXPECT_FALSE(platform::query_task(task_name()));
  }
}

// Setting the served Cell aside for a replacement: a failure before its configuration went gives its
// supervisor back; one after says where the Cell is kept, and the put-back (as the next start's
// settlement does it) brings it up again.
TEST_F(SupervisorRefreshTest, ASetAsideCutShortGivesTheServedCellBackOrSaysWhereItIsKept) {
  const CellSupervisorConfig config = served_cell_kept();
  // The put-back waits for the real supervisor to come up: on the real clock, as virtual time runs
  // such a wait out in a few quick looks while a loaded machine still starts it (its stops are waited
  // for on the real clock whatever clock is handed).
  platform::Clock& clock = platform::default_clock();
  std::expected<void, foundation::NativeError> refused;
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = (cells_root() / "supervisor.json").string() + "$", .error = EROFS, .removals = true});
    refused = set_aside_served_cell();
  }
  ASSERT_FALSE(refused);
  EXPECT_TRUE(task_enabled()) << "a set-aside refused before anything moved left the served Cell's task disabled";
  EXPECT_TRUE(quelby::testing::eventually([] { return account_supervisor_pipe_present(); }));

  auto cut = with_failing_rename(cells_root() / "instances" / config.cell_id, EXDEV,
                                 [&] { return set_aside_served_cell(); });
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().text, HasSubstr("kept in replaced-cell and is put back at the next start"));
  EXPECT_FALSE(task_enabled()) << "a supervisor was started without its configuration";
  auto put = put_back_served_cell(clock);
  ASSERT_TRUE(put) << put.error().text;
  EXPECT_TRUE(task_enabled());
  EXPECT_TRUE(fs::exists(cells_root() / "supervisor.json"));
}

// Putting the served Cell back over its replacement: a failure before the replacement's instance
// went gives the replacement's supervisor back; one after says where the served Cell is kept, and
// the put-back asked again (as the next start's settlement does) brings it up.
TEST_F(SupervisorRefreshTest, APutBackCutShortGivesTheReplacementBackOrSaysWhereTheCellIsKept) {
  const CellSupervisorConfig served = served_cell_kept();
  // On the real clock, as above.
  platform::Clock& clock = platform::default_clock();
  ASSERT_TRUE(set_aside_served_cell());
  ASSERT_TRUE(install_cell_supervisor(dark_target(served), records::test_support::complete_test_secrets()));
  auto refused = with_failing_rename(cells_root() / "instances" / served.cell_id, EBUSY,
                                     [&] { return put_back_served_cell(clock); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(task_enabled()) << "a put-back refused before anything moved left the replacement's task disabled";

  auto cut = with_failing_rename(cells_root() / "replaced-cell" / "instance", EXDEV,
                                 [&] { return put_back_served_cell(clock); });
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().text, HasSubstr("kept in replaced-cell and is put back at the next start"));
  EXPECT_FALSE(task_enabled()) << "a supervisor was started over an instance that is not there";
  auto put = put_back_served_cell(clock);
  ASSERT_TRUE(put) << put.error().text;
  EXPECT_TRUE(*put);
  EXPECT_TRUE(task_enabled());
  auto config = load_cell_supervisor_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->migration_mode, served.migration_mode) << "the served Cell's own configuration is not back";
}

// Every answer that says what a reset, removal, set-aside or put-back left the supervisor in is
// shown whole in the owner's language: the failure in its own translated words, the state after
// it, and no English beside them but the product's and the folder's names and the steps a
// rollback names as they were taken.
TEST_F(SupervisorRefreshTest, WhatTheSupervisorIsLeftInIsToldInTheOwnersLanguage) {
  using foundation::NativeError;
  const NativeError stop = NativeError::coded("native.cell_supervisor.stop_timeout",
                                              "Vizavuru Dizo supervisor did not stop before target reset");
  const NativeError not_running =
      NativeError::coded("native.cell_supervisor.not_running", "no Vizavuru Dizo supervisor is running");
  const std::string step = "put back supervisor.json: There is not enough space on the disk.";
  const std::string step_unstopped = step.substr(0, step.size() - 1);
  const std::map<std::string, std::string> failure_in = {
      {"de", "Der Supervisor von Vizavuru Dizo wurde vor dem Zurücksetzen des Ziels nicht beendet"},
      {"he", "רכיב הפיקוח של Vizavuru Dizo לא נעצר לפני איפוס היעד"}};
  struct Case {
    std::string what;
    NativeError answer;
    std::string english;
    std::map<std::string, std::vector<std::string>> shown;  // language: what must appear besides the failure
  };
  const std::string stop_en = stop.text;
  const std::vector<Case> cases = {
      {"the drained copy is gone", with_the_supervisor_left_stopped(stop, drained_copy_no_longer_served()),
       stop_en + "; the Vizavuru Dizo supervisor stays stopped: the drained copy is no longer served here",
       {{"de", {"der Supervisor von Vizavuru Dizo bleibt beendet", "die geleerte Kopie wird hier nicht mehr"}},
        {"he", {"רכיב הפיקוח של Vizavuru Dizo נשאר עצור", "העותק שרוקן כבר אינו מוגש כאן"}}}},
      {"the reset is unfinished", with_the_supervisor_left_stopped(stop, cancelled_target_reset_unfinished()),
       stop_en + "; the Vizavuru Dizo supervisor stays stopped: the cancelled target's data is removed, and "
                 "discarding it again finishes the reset (until then the next start runs its supervisor again over "
                 "an empty data home)",
       {{"de", {"bleibt beendet", "die Daten des abgebrochenen Ziels sind entfernt"}},
        {"he", {"נשאר עצור", "הנתונים של היעד שבוטל הוסרו"}}}},
      {"the served Cell waits for the next start", with_the_supervisor_left_stopped(stop, served_cell_kept_for_next_start()),
       stop_en + "; the Vizavuru Dizo supervisor stays stopped: the Vizavuru Dizo that served here is kept in "
                 "replaced-cell and is put back at the next start",
       {{"de", {"bleibt beendet", "wird in replaced-cell aufbewahrt und beim nächsten Start wiederhergestellt"}},
        {"he", {"נשאר עצור", "שמור ב-replaced-cell ויוחזר בהפעלה הבאה"}}}},
      {"a kept installation waits", supervisor_stopped_for_kept_installation(stop),
       stop_en + "; the Vizavuru Dizo supervisor stays stopped until the next start puts back the installation kept "
                 "from before",
       {{"de", {"bis der nächste Start die zuvor aufbewahrte Installation zurücklegt"}},
        {"he", {"עד שההפעלה הבאה תחזיר את ההתקנה שנשמרה מקודם"}}}},
      {"no configuration stands", supervisor_stopped_without_configuration(stop),
       stop_en + "; no Vizavuru Dizo configuration is in place, so its supervisor stays stopped until one is put back",
       {{"de", {"es ist keine Konfiguration von Vizavuru Dizo vorhanden"}}, {"he", {"אין הגדרות של Vizavuru Dizo"}}}},
      {"the task did not start again", supervisor_task_not_started_again(stop, not_running),
       stop_en + "; the Vizavuru Dizo supervisor's task could not be started again (no Vizavuru Dizo supervisor is "
                 "running), so it stays disabled until the next reset or give-back",
       {{"de", {"konnte nicht erneut gestartet werden (Es läuft kein Supervisor von Vizavuru Dizo)"}},
        {"he", {"לא ניתן היה להפעיל שוב", "(לא פועל רכיב פיקוח של Vizavuru Dizo)"}}}},
      // The step's own stop gives way to the stop of the sentence that takes it.
      {"the rollback is unfinished", rollback_incomplete(stop, {step}),
       stop_en + "; rollback incomplete: " + step_unstopped + ". The earlier files are kept and go back at the next start.",
       {{"de", {"die Rücknahme ist unvollständig: " + step_unstopped + ". Die früheren Dateien werden aufbewahrt"}},
        {"he", {"השחזור לא הושלם: " + step_unstopped + ". הקבצים הקודמים נשמרים"}}}},
      {"the copy could not be given up", served_cell_copy_not_given_up(stop),
       "the Vizavuru Dizo that ran here runs again, but its kept copy could not be given up, so a later start would "
       "put it back once more: " + stop_en,
       {{"de", {"läuft wieder, aber seine aufbewahrte Kopie konnte nicht aufgegeben werden"}},
        {"he", {"פועל שוב, אבל לא ניתן היה לוותר על העותק השמור שלו"}}}},
  };
  // Words the catalog keeps as they stand in every language (names), and German words that are
  // English ones too.
  const std::set<std::string> kept_words = {"vizavuru", "dizo", "replaced", "cell", "supervisor", "start",
                                            "installation"};
  auto words_of = [&](std::string text) {
    if (auto at = text.find(step_unstopped); at != std::string::npos) text.erase(at, step_unstopped.size());
    std::set<std::string> words;
    std::string word;
    for (char c : text + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        continue;
      }
      if (word.size() >= 3 && !kept_words.contains(word)) words.insert(word);
      word.clear();
    }
    return words;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      quelby::testing::ScopedShownLanguage english("en");
      EXPECT_EQ(foundation::localized_text(c.answer), c.english);
    }
    EXPECT_EQ(c.answer.text, c.english);
    for (const auto& [language, parts] : c.shown) {
      quelby::testing::ScopedShownLanguage shown_language(language);
      const std::string shown = foundation::localized_text(c.answer);
      EXPECT_THAT(shown, HasSubstr(failure_in.at(language))) << language;
      for (const auto& part : parts) EXPECT_THAT(shown, HasSubstr(part)) << language;
      const auto foreign = words_of(shown);
      for (const auto& word : words_of(c.english))
        EXPECT_FALSE(foreign.contains(word)) << language << ": English \"" << word << "\" left in: " << shown;
    }
  }
  // What a later start answers over an unfinished rollback is told the same way.
  quelby::testing::ScopedShownLanguage german("de");
  EXPECT_THAT(foundation::localized_text(earlier_rollback_incomplete({step})),
              HasSubstr("eine frühere Installation des Supervisors von Vizavuru Dizo ist fehlgeschlagen; die Rücknahme "
                        "ist unvollständig"));
}

}  // namespace
}  // namespace quelby::cell
