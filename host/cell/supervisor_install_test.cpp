// Installing the supervisor for real: the task goes to the machine's Task Scheduler stand-in,
// whose schtasks.exe starts this test executable as the supervisor of the stand-in Cell runtime.
#include "host/cell/supervisor_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/foundation/app_log.hpp"
#include "host/foundation/login_item.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/paused_process.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/process_stores.hpp"
#include "testing/sanitizer/thread_sanitizer.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::CellSupervisorConfig;
using test_support::kRevisionA;
using test_support::kRevisionB;
using test_support::slurp;

// Virtual time in which a wait for a supervisor that never converges looks a few times only, each
// look moving on by a fifth of the wait's limit; every other sleep on it moves on by its own length,
// as with a manual clock (a wait for a supervisor to stop is on the real clock whatever clock it is
// handed). Every reinstall that is to run out the wait takes it: each look still asks the live
// supervisor for its status, and the wait still ends at its limit with the timeout, after five real
// answers rather than three hundred.
class FewLooksClock final : public platform::Clock {
 public:
  SteadyTime now_steady() const override { return inner_.now_steady(); }
  SystemTime now_system() const override { return inner_.now_system(); }

 protected:
  bool do_sleep_for(Duration duration, std::stop_token stop) override {
    return inner_.sleep_for(duration == kConvergePoll ? Duration(kConvergeLimit / 5) : duration, std::move(stop));
  }

 private:
  platform::ManualClock inner_;
};

class SupervisorInstallTest : public test_support::StandInCellTest {
 protected:
  void TearDown() override {
    // The supervisor the task started must not outlive the test.
    if (auto name = supervisor_task_name()) (void)platform::end_task(*name);
    StandInCellTest::TearDown();
  }

  // Replaces the machine's schtasks.exe by a script that fails `operation` silently and hands
  // everything else to the stand-in.
  void break_schtasks(const std::string& operation) {
    fs::remove(schtasks_tool());
    std::ofstream(schtasks_tool()) << "#!/bin/sh\n[ \"$1\" = \"" << operation << "\" ] && exit 1\nexec "
                                   << platform::schtasks_stand_in_program().string() << " \"$@\"\n";
    fs::permissions(schtasks_tool(), fs::perms::owner_all);
  }

  records::CellSupervisorSecrets secrets(char token = 't') {
    auto s = records::test_support::complete_test_secrets();
    s.management_token = std::string(40, token);
    return s;
  }

  std::optional<std::string> file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return slurp(path);
  }
  struct Snapshot {
    std::optional<std::string> config, definition, sealed;
    bool operator==(const Snapshot&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
      auto size = [](const std::optional<std::string>& f) { return f ? std::to_string(f->size()) : "none"; };
      return out << "config " << size(s.config) << ", definition " << size(s.definition) << ", sealed " << size(s.sealed);
    }
  };
  Snapshot snapshot(const std::string& cell_id) {
    return Snapshot{file(cells_root() / "supervisor.json"), file(cells_root() / "supervisor-task.xml"),
                    file(cells_root() / "identities" / (cell_id + ".dpapi"))};
  }
  std::string task_name() { return supervisor_task_name().value_or(""); }

  // The next start's refresh: `release` serves the Cell, its files are `expected` byte for byte with
  // the secrets of `token`, and no kept set is left.
  void expect_a_start_serves(const std::string& release, const std::string& cell_id, const Snapshot& expected,
                             char token) {
    auto refreshed = refresh_cell_supervisor();
    ASSERT_TRUE(refreshed) << refreshed.error().text;
    ASSERT_TRUE(*refreshed);
    EXPECT_EQ((*refreshed)->runtime_release, release);
    EXPECT_EQ(snapshot(cell_id), expected);
    EXPECT_EQ(load_cell_secrets(cell_id).value_or(records::CellSupervisorSecrets{}), secrets(token));
    EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
  }

  // The first Cell configuration installed and served by cell-1.0, with cell-2.0 installed beside
  // it; answers the reinstall to cell-2.0.
  CellSupervisorConfig first_serving_and_second_installed() {
    install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
    install_runtime("cell-2.0", kRevisionB, "ready-after-ms 300\n");
    CellSupervisorConfig second = base_config();
    EXPECT_TRUE(install_cell_supervisor(second, secrets('a')));
    second.runtime_release = "cell-2.0";
    second.coordinator_revision = kRevisionB;
    return second;
  }

  // cell-1.0 installed and serving the first configuration, its files as they are then, and a
  // second configuration naming a release that is not installed (its reinstall never becomes ready).
  struct ServedAndUnready {
    CellSupervisorConfig first, second;
    Snapshot before;
  };
  ServedAndUnready first_served_and_an_unready_second() {
    install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
    ServedAndUnready out{base_config(), {}, {}};
    EXPECT_TRUE(install_cell_supervisor(out.first, secrets('a')));
    out.before = snapshot(out.first.cell_id);
    out.second = out.first;
    out.second.runtime_release = "cell-9.0";
    out.second.coordinator_revision = kRevisionB;
    return out;
  }
  // The marker's text of the set an unfinished rollback of `second` leaves (see below).
  std::string unfinished_rollback_marker(const CellSupervisorConfig& second) {
    FewLooksClock clock;
    leave_rollback_unfinished(second, clock);
    return HasFatalFailure() ? std::string() : slurp(cells_root() / "supervisor-install" / "in-progress");
  }
  // A reinstall of `second` that never becomes ready and whose rollback cannot write the
  // configuration back (the disk full from the rollback's first write of it): its kept set stays.
  void leave_rollback_unfinished(const CellSupervisorConfig& second, platform::Clock& clock) {
    const std::string config_path = (cells_root() / "supervisor.json").string();
    const auto writes = quelby::testing::count_file_steps(
        config_path, [&] { (void)install_cell_supervisor(second, secrets('b'), clock); });
    ASSERT_FALSE(writes.empty());
    quelby::testing::FileFaultScope fault(
        {.nth = static_cast<int>(writes.size() / 2 + 1), .text = config_path, .sticky = true});
    auto failed = install_cell_supervisor(second, secrets('b'), clock);
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().text.find("rollback incomplete"), std::string::npos) << failed.error().text;
  }
};

TEST_F(SupervisorInstallTest, InstallsTheTaskAndFilesAndWaitsForTheSupervisorsOwnAnswer) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig config = base_config();
  const std::uint64_t before = unix_now_secs();
  auto status = install_cell_supervisor(config, secrets());
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(status->ready);
  EXPECT_GE(status->updated_at, before);
  EXPECT_EQ(status->cell_id, config.cell_id);
  EXPECT_EQ(status->runtime_release, "cell-1.0");
  EXPECT_EQ(status->supervisor_revision, supervisor_build_revision());

  // Files: configuration, sealed secrets, the definition in UTF-16 with its byte-order mark.
  auto stored = load_cell_supervisor_config();
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(*stored, config);
  EXPECT_EQ(load_cell_secrets(config.cell_id).value_or(records::CellSupervisorSecrets{}), secrets());
  const std::string definition = slurp(cells_root() / "supervisor-task.xml");
  EXPECT_TRUE(definition.starts_with(std::string("\xff\xfe<\0?\0x\0m\0l\0", 12)));

  // The task: this account's name, this executable, the configuration's path; running.
  auto task = platform::query_task(task_name());
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->name, "Quelby Vizavuru Dizo " + current_account_sid().value_or("?"));
  EXPECT_EQ(task->definition.command, foundation::current_exe_path().value_or("?").string());
  EXPECT_EQ(task->definition.arguments, "--cell-supervisor " + (cells_root() / "supervisor.json").string());
  EXPECT_TRUE(task->enabled);
  EXPECT_TRUE(platform::task_instance_running(task_name()));
  // The supervisor the task started runs with SystemRoot in drive form, which its launch needs.
  EXPECT_NE(cell_env().find("SystemRoot=C:\\Windows"), std::string::npos);

  // Ending the task ends the supervisor and its Cell, and the supervisor's pipe goes with them.
  ASSERT_TRUE(status->child_pid);
  // Seen while its supervisor runs: the task's end reaps it elsewhere, and its number may come round.
  const auto cell = quelby::testing::SeenProcess::seen(static_cast<pid_t>(*status->child_pid));
  EXPECT_TRUE(cell.was_seen()) << "the Cell the status names does not run";
  stop_supervisor_task(task_name());
  EXPECT_FALSE(supervisor_pipe_present(supervisor_pipe_name().value_or("")));
  EXPECT_FALSE(platform::task_instance_running(task_name()));
  EXPECT_TRUE(quelby::testing::eventually([&] { return cell.ended(); })) << "the Cell " << cell.pid << " runs on";
}

TEST_F(SupervisorInstallTest, AFailedReinstallPutsTheEarlierFilesAndTaskBack) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig first = base_config();
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  const Snapshot earlier = snapshot(first.cell_id);
  ASSERT_TRUE(earlier.config && earlier.definition && earlier.sealed);

  // A release that is not installed never becomes ready; virtual time runs out the 75 s.
  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  FewLooksClock clock;
  auto failed = install_cell_supervisor(second, secrets('b'), clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code.value_or(""), "native.cell_supervisor.install_timeout");
  EXPECT_EQ(failed.error().text, "Vizavuru Dizo supervisor did not converge before the health deadline");

  EXPECT_EQ(snapshot(first.cell_id), earlier);
  EXPECT_EQ(load_cell_secrets(first.cell_id).value_or(records::CellSupervisorSecrets{}), secrets('a'));
  // The earlier task is registered, enabled and running again, and its supervisor serves the first Cell.
  auto task = platform::query_task(task_name());
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->enabled);
  std::optional<records::CellSupervisorStatus> live;
  ASSERT_TRUE(quelby::testing::eventually([&] { return (live = live_supervisor_status(test_support::wide_client_limits())) && live->ready; }));
  EXPECT_EQ(live->runtime_release, "cell-1.0");
}

// A reinstall killed once the new secrets and configuration are in place, before it could roll
// back: the next start puts the earlier set and task back, and the earlier supervisor serves again.
TEST_F(SupervisorInstallTest, AReinstallKilledBeforeItsRollbackIsPutBackAtTheNextStart) {
  QUELBY_SKIP_UNDER_THREAD_SANITIZER(quelby::testing::forked_child_restarts_a_lock);
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig first = base_config();
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  const Snapshot earlier = snapshot(first.cell_id);

  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  const std::string definition = (cells_root() / "supervisor-task.xml").string();
  ASSERT_TRUE(quelby::testing::run_killed_at_rename(
      1, definition, [&] { quelby::testing::tell_run_through(install_cell_supervisor(second, secrets('b'))); }));
  ASSERT_NE(snapshot(first.cell_id), earlier);

  auto refreshed = refresh_cell_supervisor();
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  ASSERT_TRUE(*refreshed);
  EXPECT_EQ((*refreshed)->runtime_release, "cell-1.0");
  EXPECT_EQ(snapshot(first.cell_id), earlier);
  EXPECT_EQ(load_cell_secrets(first.cell_id).value_or(records::CellSupervisorSecrets{}), secrets('a'));
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
  EXPECT_FALSE(finish_interrupted_supervisor_install().value_or(true));
}

// A reinstall that never becomes ready on a disk that fills up at each of its file steps in turn,
// the rollback's own writes included: the earlier set is back byte for byte, or the failure says
// the rollback is incomplete and the kept set stays for the next start, which (with space back)
// puts it back. Either way no temporary is left and the earlier supervisor serves again.
// The steps are walked in slices that run as tests of their own, side by side: each step's
// reinstall waits for the supervisor to come back, and all of them in one test outlast its limit.
struct FillingDiskSlice {
  int error;
  std::size_t first;  // from 1
  std::size_t stride;
};
class SupervisorInstallFillingDiskTest : public SupervisorInstallTest,
                                         public ::testing::WithParamInterface<FillingDiskSlice> {};

TEST_P(SupervisorInstallFillingDiskTest, AReinstallOnAFillingDiskKeepsTheEarlierSetUntilItIsBack) {
  const FillingDiskSlice slice = GetParam();
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig first = base_config();
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  const Snapshot earlier = snapshot(first.cell_id);
  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  auto reinstall = [&] {
    FewLooksClock clock;
    return install_cell_supervisor(second, secrets('b'), clock);
  };
  auto earlier_serves = [&] {
    return quelby::testing::eventually([] {
      const auto live = live_supervisor_status(test_support::wide_client_limits());
      return live && live->ready && live->runtime_release == "cell-1.0";
    });
  };
  const std::string text = cells_root().string();
  const auto steps = quelby::testing::count_file_steps(text, [&] { ASSERT_FALSE(reinstall()); });
  ASSERT_GE(steps.size(), 10u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));
  ASSERT_EQ(snapshot(first.cell_id), earlier);
  ASSERT_TRUE(earlier_serves());
  {
    const int error = slice.error;
    for (std::size_t n = slice.first; n <= steps.size(); n += slice.stride) {
      SCOPED_TRACE("step " + std::to_string(n) + " of " + std::to_string(steps.size()) + ": " +
                   quelby::testing::describe(steps[n - 1]) + ", errno " + std::to_string(error));
      std::expected<records::CellSupervisorStatus, foundation::NativeError> failed;
      {
        quelby::testing::FileFaultScope fault({.nth = static_cast<int>(n), .text = text, .error = error, .sticky = true});
        failed = reinstall();
        ASSERT_GE(quelby::testing::file_faults_fired(), 1);
      }
      ASSERT_FALSE(failed);
      const std::string& message = failed.error().text;
      const bool incomplete = message.find("; rollback incomplete: ") != std::string::npos;
      if (error == ENOSPC) {
        EXPECT_NE(message.find("There is not enough space on the disk."), std::string::npos) << message;
      }
      if (incomplete) {
        EXPECT_TRUE(fs::exists(cells_root() / "supervisor-install" / "in-progress")) << message;
        EXPECT_TRUE(message.ends_with("The earlier files are kept and go back at the next start.")) << message;
        // A new installation does not replace what still has to go back; with space back the
        // next start finishes the rollback.
        auto finished = finish_interrupted_supervisor_install();
        ASSERT_TRUE(finished) << finished.error().text;
        EXPECT_TRUE(*finished);
      }
      EXPECT_EQ(snapshot(first.cell_id), earlier) << message;
      EXPECT_EQ(load_cell_secrets(first.cell_id).value_or(records::CellSupervisorSecrets{}), secrets('a'));
      EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install")) << message;
      // The running supervisor's own status writes are not the installation's.
      auto left = quelby::testing::temporaries_left(text);
      std::erase_if(left, [](const std::string& path) { return path.find("supervisor-status.json") != std::string::npos; });
      EXPECT_EQ(left, std::vector<std::string>{});
      ASSERT_TRUE(earlier_serves()) << message;
    }
  }
}

// The disk full at every step (six slices), and a failing disk at every fourth.
INSTANTIATE_TEST_SUITE_P(Steps, SupervisorInstallFillingDiskTest,
                         ::testing::Values(FillingDiskSlice{ENOSPC, 1, 6}, FillingDiskSlice{ENOSPC, 2, 6},
                                           FillingDiskSlice{ENOSPC, 3, 6}, FillingDiskSlice{ENOSPC, 4, 6},
                                           FillingDiskSlice{ENOSPC, 5, 6}, FillingDiskSlice{ENOSPC, 6, 6},
                                           FillingDiskSlice{EIO, 1, 4}),
                         [](const ::testing::TestParamInfo<FillingDiskSlice>& info) {
                           return std::string(info.param.error == ENOSPC ? "NoSpaceFromStep" : "IoErrorFromStep") +
                                  std::to_string(info.param.first) + "Every" + std::to_string(info.param.stride);
                         });

// A rollback that cannot write keeps the kept set, and a reinstall asked for meanwhile refuses
// rather than replace it; the supervisor refresh at start finishes it once there is space.
TEST_F(SupervisorInstallTest, AnUnfinishedRollbackIsFinishedBeforeAnythingElseAndNotReplaced) {
  QUELBY_SKIP_UNDER_THREAD_SANITIZER(quelby::testing::forked_child_restarts_a_lock);
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig first = base_config();
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  const Snapshot earlier = snapshot(first.cell_id);
  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  const std::string config_path = (cells_root() / "supervisor.json").string();
  FewLooksClock clock;
  {
    // Only the writes of supervisor.json fail, from the rollback's first on.
    const auto steps = quelby::testing::count_file_steps(config_path, [&] { (void)install_cell_supervisor(second, secrets('b'), clock); });
    ASSERT_FALSE(steps.empty());
    ASSERT_EQ(snapshot(first.cell_id), earlier);
    quelby::testing::FileFaultScope fault(
        {.nth = static_cast<int>(steps.size() / 2 + 1), .text = config_path, .sticky = true});
    auto failed = install_cell_supervisor(second, secrets('b'), clock);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("Vizavuru Dizo supervisor did not converge before the health deadline; "
                                       "rollback incomplete: put back supervisor.json: "),
              std::string::npos)
        << failed.error().text;
    EXPECT_NE(failed.error().text.find("There is not enough space on the disk."), std::string::npos);
    ASSERT_NE(snapshot(first.cell_id), earlier);
    EXPECT_TRUE(fs::exists(cells_root() / "supervisor-install" / "supervisor.json"));

    auto again = install_cell_supervisor(second, secrets('b'), clock);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().text.starts_with("an earlier installation of the Vizavuru Dizo supervisor failed; "
                                               "rollback incomplete: put back supervisor.json: "))
        << again.error().text;
    auto refreshed = refresh_cell_supervisor();
    ASSERT_FALSE(refreshed);
    EXPECT_NE(refreshed.error().text.find("rollback incomplete"), std::string::npos);
    // The set is handed over: no longer this process's, any process that starts may finish it.
    EXPECT_TRUE(slurp(cells_root() / "supervisor-install" / "in-progress").starts_with("0 0\n"));
  }
  // Another process finishes it while this one still runs.
  const pid_t other = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(other, 0);
  if (other == 0) {
    auto finished = finish_interrupted_supervisor_install();
    ::_exit(finished && *finished ? 0 : 1);
  }
  int other_status = 0;
  ASSERT_EQ(::waitpid(other, &other_status, 0), other);
  ASSERT_TRUE(WIFEXITED(other_status) && WEXITSTATUS(other_status) == 0);
  EXPECT_EQ(snapshot(first.cell_id), earlier);
  auto refreshed = refresh_cell_supervisor();
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  ASSERT_TRUE(*refreshed);
  EXPECT_EQ((*refreshed)->runtime_release, "cell-1.0");
  EXPECT_EQ(snapshot(first.cell_id), earlier);
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
}

// A reinstall that never becomes ready on a disk that fails one read of the earlier files (the
// configuration, the definition, the sealed identity and their kept copies) at each such read in
// turn: a file that could not be read is never taken for one that was not there, so nothing the
// rollback would restore is removed. The earlier set is back byte for byte, at once or after the
// next start, and the earlier supervisor serves again.
TEST_F(SupervisorInstallTest, AReinstallThatCannotReadAnEarlierFileNeverRemovesIt) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig first = base_config();
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  Snapshot earlier = snapshot(first.cell_id);
  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  auto reinstall = [&] {
    FewLooksClock clock;
    return install_cell_supervisor(second, secrets('b'), clock);
  };
  auto earlier_serves = [&] {
    return quelby::testing::eventually([] {
      const auto live = live_supervisor_status(test_support::wide_client_limits());
      return live && live->ready && live->runtime_release == "cell-1.0";
    });
  };
  const std::string text = "supervisor.json|supervisor-task.xml|" + first.cell_id + ".dpapi|supervisor-install/";
  const auto reads = quelby::testing::count_file_reads(text, [&] { ASSERT_FALSE(reinstall()); });
  ASSERT_GE(reads.size(), 3u);
  RecordProperty("file_reads", static_cast<int>(reads.size()));
  ASSERT_EQ(snapshot(first.cell_id), earlier);
  ASSERT_TRUE(earlier_serves());
  for (std::size_t n = 1; n <= reads.size(); ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads.size()) + ": " +
                 quelby::testing::describe(reads[n - 1]));
    std::expected<records::CellSupervisorStatus, foundation::NativeError> failed;
    {
      quelby::testing::FileFaultScope fault({.nth = static_cast<int>(n), .text = text, .error = EIO, .reads = true});
      failed = reinstall();
    }
    ASSERT_FALSE(failed);
    if (failed.error().text.find("rollback incomplete") != std::string::npos) {
      auto finished = finish_interrupted_supervisor_install();
      ASSERT_TRUE(finished) << finished.error().text;
    }
    EXPECT_EQ(snapshot(first.cell_id), earlier) << failed.error().text;
    EXPECT_EQ(load_cell_secrets(first.cell_id).value_or(records::CellSupervisorSecrets{}), secrets('a'))
        << failed.error().text;
    EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install")) << failed.error().text;
    if (snapshot(first.cell_id) != earlier) {
      // Start the reads that follow from a whole earlier set again.
      ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
      earlier = snapshot(first.cell_id);
    }
    ASSERT_TRUE(earlier_serves()) << failed.error().text;
  }
}

// The next start's repair of a rollback left unfinished, with one read of the kept set (its
// marker or a copy) failing at each such read in turn: the set and its marker stay, nothing is
// removed for a copy that could not be read, and a later start puts the earlier set back.
// Each read of the repair is walked in one of four slices (every fourth read), so a slice ends
// within its time limit on a loaded machine.
class SupervisorInstallRepairReadTest : public SupervisorInstallTest, public ::testing::WithParamInterface<int> {};

TEST_P(SupervisorInstallRepairReadTest, ARepairThatCannotReadItsKeptSetKeepsIt) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig first = base_config();
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  const Snapshot earlier = snapshot(first.cell_id);
  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  const std::string config_path = (cells_root() / "supervisor.json").string();
  FewLooksClock clock;
  const auto writes = quelby::testing::count_file_steps(
      config_path, [&] { (void)install_cell_supervisor(second, secrets('b'), clock); });
  ASSERT_FALSE(writes.empty());
  // The rollback's writes of supervisor.json fail: the kept set stays for the next start.
  auto leave_rollback_unfinished = [&] {
    quelby::testing::FileFaultScope fault(
        {.nth = static_cast<int>(writes.size() / 2 + 1), .text = config_path, .sticky = true});
    auto failed = install_cell_supervisor(second, secrets('b'), clock);
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().text.find("rollback incomplete"), std::string::npos) << failed.error().text;
  };
  const std::string kept = (cells_root() / "supervisor-install").string() + "/";
  leave_rollback_unfinished();
  const auto reads = quelby::testing::count_file_reads(kept, [&] { ASSERT_TRUE(finish_interrupted_supervisor_install()); });
  ASSERT_GE(reads.size(), 4u);
  ASSERT_EQ(snapshot(first.cell_id), earlier);
  for (std::size_t n = static_cast<std::size_t>(GetParam()); n <= reads.size(); n += 4) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads.size()) + ": " +
                 quelby::testing::describe(reads[n - 1]));
    leave_rollback_unfinished();
    std::expected<bool, foundation::NativeError> repaired;
    {
      quelby::testing::FileFaultScope fault({.nth = static_cast<int>(n), .text = kept, .error = EIO, .reads = true});
      repaired = finish_interrupted_supervisor_install();
    }
    ASSERT_FALSE(repaired);
    EXPECT_NE(repaired.error().text.find("rollback incomplete: read "), std::string::npos) << repaired.error().text;
    EXPECT_NE(repaired.error().text.find("Input/output error"), std::string::npos) << repaired.error().text;
    EXPECT_TRUE(fs::exists(cells_root() / "supervisor-install" / "in-progress"));
    auto sealed = file(cells_root() / "identities" / (first.cell_id + ".dpapi"));
    EXPECT_TRUE(sealed && fs::exists(cells_root() / "supervisor.json"));
    auto finished = finish_interrupted_supervisor_install();
    ASSERT_TRUE(finished) << finished.error().text;
    EXPECT_TRUE(*finished);
    EXPECT_EQ(snapshot(first.cell_id), earlier);
    EXPECT_EQ(load_cell_secrets(first.cell_id).value_or(records::CellSupervisorSecrets{}), secrets('a'));
    EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, SupervisorInstallRepairReadTest, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return "FromRead" + std::to_string(info.param) + "Every4"; });

// The drained copy is removed (the purge after the hold) while a reinstall's rollback is still
// unfinished: the kept set goes with it, so no later start puts back the removed Cell's
// configuration, identity and task.
TEST_F(SupervisorInstallTest, ARemovedCellIsNeverPutBackFromAnUnfinishedRollback) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  CellSupervisorConfig first = base_config();
  first.migration_mode = "source";
  first.accept_new_sessions = false;
  first.accept_agent_tunnels = false;
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  FewLooksClock clock;
  leave_rollback_unfinished(second, clock);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(cells_root() / "supervisor-install" / "in-progress"));

  auto removed = remove_local_cell(first.cell_id);
  ASSERT_TRUE(removed) << removed.error().text;
  auto finished = finish_interrupted_supervisor_install();
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_FALSE(*finished);
  EXPECT_EQ(snapshot(first.cell_id), Snapshot{});
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
  EXPECT_FALSE(platform::query_task(task_name()));
}

// A reinstall that never becomes ready, killed at each rename of its files and of its rollback's
// in turn: the next start puts the earlier set back byte for byte and the earlier supervisor
// serves again.
TEST_F(SupervisorInstallTest, AReinstallKilledAtAnyRenameIsPutBackAtTheNextStart) {
  QUELBY_SKIP_UNDER_THREAD_SANITIZER(quelby::testing::forked_child_restarts_a_lock);
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig first = base_config();
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  const Snapshot earlier = snapshot(first.cell_id);
  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  auto reinstall = [&] {
    FewLooksClock clock;
    return install_cell_supervisor(second, secrets('b'), clock);
  };
  const std::string text = cells_root().string();
  std::size_t renames = 0;
  const auto steps = quelby::testing::count_file_steps(text, [&] {
    auto failed = reinstall();
    ASSERT_FALSE(failed);
    // It waited out the whole limit for the new supervisor, then rolled back.
    EXPECT_EQ(failed.error().code, "native.cell_supervisor.install_timeout") << failed.error().text;
  });
  for (const auto& step : steps)
    if (step.kind == quelby::testing::FileStepKind::rename) ++renames;
  ASSERT_GE(renames, 4u);
  ASSERT_EQ(snapshot(first.cell_id), earlier);
  for (std::size_t n = 1; n <= renames; ++n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n) + " of " + std::to_string(renames));
    ASSERT_TRUE(quelby::testing::run_killed_at_rename(static_cast<int>(n), text, [&] { quelby::testing::tell_run_through(reinstall()); }));
    auto refreshed = refresh_cell_supervisor();
    ASSERT_TRUE(refreshed) << refreshed.error().text;
    EXPECT_EQ(snapshot(first.cell_id), earlier);
    EXPECT_EQ(load_cell_secrets(first.cell_id).value_or(records::CellSupervisorSecrets{}), secrets('a'));
    // Killed while the set was being kept, before its marker: the copies stay unmarked (the next
    // installation drops them), since another process may be keeping its own set there.
    EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install" / "in-progress"));
    ASSERT_TRUE(quelby::testing::eventually([] {
      const auto live = live_supervisor_status(test_support::wide_client_limits());
      return live && live->ready && live->runtime_release == "cell-1.0";
    }));
  }
}

// A reinstall that becomes ready while its kept set cannot be deleted (every unlink of the marker
// fails, as for a file a scanner holds open): the set went aside whole, so the next start puts
// nothing back over the new files and the Cell keeps its sealed identity.
TEST_F(SupervisorInstallTest, AKeptSetThatCannotBeDeletedNeverUndoesAReadyReinstall) {
  const CellSupervisorConfig first = base_config();
  const CellSupervisorConfig second = first_serving_and_second_installed();
  if (HasFatalFailure()) return;
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "/in-progress", .error = EIO, .sticky = true, .removals = true});
    auto reinstalled = install_cell_supervisor(second, secrets('b'));
    ASSERT_TRUE(reinstalled) << reinstalled.error().text;
    EXPECT_EQ(reinstalled->runtime_release, "cell-2.0");
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
  }
  const Snapshot installed = snapshot(second.cell_id);
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install" / "in-progress"));
  expect_a_start_serves("cell-2.0", second.cell_id, installed, 'b');
  // What the removal left aside is gone once the disk lets it.
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install.removing"));
}

// A walk over a reinstall's removals under the cells root: each failed once (EIO) and the run
// killed at each. The next start serves one whole installation, the one the answer named: the
// reinstall's when it answered ready, and otherwise the earlier one or (killed) either, with its
// own secrets; the kept set is gone.
TEST_F(SupervisorInstallTest, EachRemovalOfAReinstallFailedOrKilledLeavesOneWholeInstallation) {
  const CellSupervisorConfig first = base_config();
  const CellSupervisorConfig second = first_serving_and_second_installed();
  if (HasFatalFailure()) return;
  const std::string text = cells_root().string();
  const auto removals = quelby::testing::count_file_removals(text, [&] { ASSERT_TRUE(install_cell_supervisor(second, secrets('b'))); });
  ASSERT_GE(removals.size(), 1u);
  // A round past the last step runs through; the walk, not each round, must have killed.
  quelby::testing::KillWalk kill_walk;
  for (const auto& [nth, kill, what] : quelby::testing::each_removal_failed_or_killed(removals)) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
    std::optional<bool> ready;
    if (kill) {
      (void)quelby::testing::run_killed_at_removal(nth, text, [&] { quelby::testing::tell_run_through(install_cell_supervisor(second, secrets('b'))); }, kill_walk);
    } else {
      quelby::testing::FileFaultScope fault({.nth = nth, .text = text, .error = EIO, .removals = true});
      auto answer = install_cell_supervisor(second, secrets('b'));
      ready = answer && answer->ready && answer->runtime_release == "cell-2.0";
    }
    auto finished = finish_interrupted_supervisor_install();
    ASSERT_TRUE(finished) << finished.error().text;
    auto config = load_cell_supervisor_config();
    ASSERT_TRUE(config) << config.error().text;
    const bool serves_second = config->runtime_release == "cell-2.0";
    if (ready) {
      EXPECT_EQ(serves_second, *ready);
    }
    // The files are one installation's whole: its configuration with its own secrets.
    const Snapshot now = snapshot(first.cell_id);
    expect_a_start_serves(serves_second ? "cell-2.0" : "cell-1.0", first.cell_id, now, serves_second ? 'b' : 'a');
    EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install.removing"));
  }
}

// A ready reinstall whose kept set can be neither renamed aside nor unmarked (its marker held
// open): the set would undo the reinstall at the next start, so it is undone now and the answer
// says why; the earlier set and supervisor are back.
TEST_F(SupervisorInstallTest, AReadyReinstallWhoseKeptSetCannotGoIsUndoneAndSaysSo) {
  const CellSupervisorConfig first = base_config();
  const CellSupervisorConfig second = first_serving_and_second_installed();
  if (HasFatalFailure()) return;
  // The set's folder and its marker.
  const std::string text = "/supervisor-install$|/supervisor-install/in-progress";
  std::vector<quelby::testing::FileStep> steps;
  {
    quelby::testing::FileFaultScope counting({.nth = 0, .text = text, .removals = true, .held_open = true});
    ASSERT_TRUE(install_cell_supervisor(second, secrets('b')));
    steps = quelby::testing::file_steps_seen();
  }
  std::string seen;
  for (const auto& step : steps) seen += quelby::testing::describe(step) + "\n";
  // The drop before the set is kept (nothing there), the marker's rename into place, then the
  // set's rename aside once the supervisor answered.
  ASSERT_EQ(steps.size(), 3u) << seen;
  EXPECT_EQ(steps[2].kind, quelby::testing::FileStepKind::rename) << seen;
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  const Snapshot earlier = snapshot(first.cell_id);
  std::expected<records::CellSupervisorStatus, foundation::NativeError> refused;
  {
    quelby::testing::FileFaultScope fault(
        {.nth = static_cast<int>(steps.size()), .text = text, .error = EIO, .sticky = true, .removals = true,
         .held_open = true});
    refused = install_cell_supervisor(second, secrets('b'));
    ASSERT_GE(quelby::testing::file_faults_fired(), 2);
  }
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("Input/output error"), std::string::npos) << refused.error().text;
  EXPECT_TRUE(refused.error().text.ends_with("; the earlier installation is put back")) << refused.error().text;
  EXPECT_EQ(snapshot(first.cell_id), earlier);
  expect_a_start_serves("cell-1.0", first.cell_id, earlier, 'a');
}

// A marker whose copy is gone (a set damaged outside the host) puts nothing back: the missing
// copy is never read as "there was no file before", which would remove the live file.
TEST_F(SupervisorInstallTest, AMarkerWithoutItsCopiesIsNeverPutBackOverTheLiveFiles) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig first = base_config();
  ASSERT_TRUE(install_cell_supervisor(first, secrets('a')));
  CellSupervisorConfig second = first;
  second.runtime_release = "cell-9.0";
  second.coordinator_revision = kRevisionB;
  FewLooksClock clock;
  leave_rollback_unfinished(second, clock);
  if (HasFatalFailure()) return;
  const Snapshot live = snapshot(first.cell_id);
  ASSERT_TRUE(live.sealed);
  fs::remove(cells_root() / "supervisor-install" / "secrets.dpapi");
  auto finished = finish_interrupted_supervisor_install();
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().text.find("the kept secrets.dpapi is missing"), std::string::npos) << finished.error().text;
  EXPECT_EQ(snapshot(first.cell_id), live);
  EXPECT_TRUE(fs::exists(cells_root() / "supervisor-install" / "in-progress"));
}

// A marker read back torn (empty, its first line only, its names cut at a name's end or inside
// one, as a disk that lost its tail gives it back) is no "nothing kept": the copies there are the
// set, and the next start puts the earlier files back from them.
TEST_F(SupervisorInstallTest, AMarkerReadBackTornStillPutsTheKeptSetBack) {
  const auto [first, second, before] = first_served_and_an_unready_second();
  if (HasFailure()) return;
  const fs::path marker = cells_root() / "supervisor-install" / "in-progress";
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> tear;
  };
  const Case cases[] = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"its first line only", [](const std::string& m) { return m.substr(0, m.find('\n')); }},
      {"its names cut at a name's end", [](const std::string& m) { return m.substr(0, m.rfind(' ')); }},
      {"cut inside a name", [](const std::string& m) { return m.substr(0, m.size() - 4); }},
      // An earlier version wrote "<stamp>\n<cell id>", no names: the copies there are the set.
      {"as an earlier version wrote it", [](const std::string& m) { return m.substr(0, m.find('\n', m.find('\n') + 1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FewLooksClock clock;
    leave_rollback_unfinished(second, clock);
    if (HasFatalFailure()) return;
    ASSERT_NE(snapshot(first.cell_id), before);
    const std::string whole = slurp(marker);
    ASSERT_NE(whole.find(' '), std::string::npos) << whole;
    std::ofstream(marker, std::ios::trunc) << c.tear(whole);
    auto finished = finish_interrupted_supervisor_install();
    ASSERT_TRUE(finished) << finished.error().text;
    EXPECT_TRUE(*finished);
    EXPECT_EQ(snapshot(first.cell_id), before);
    EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
  }
}

// In a PID namespace whose /proc is the outer one, getpid() is 1 and names another process in
// /proc. A kept set whose marker names this process (as its own rollback that could not finish
// leaves it, by the id /proc shows) is its own to finish at its next installation or refresh: before,
// it took its own stamp for a live other installer's and kept the set for as long as it ran.
// (The earlier task is not started again from inside such a namespace: the task host's instance
// record names it by getpid()'s id. So inside, the set is taken up; the next start outside ends it.)
TEST_F(SupervisorInstallTest, InAPidNamespaceOverTheOuterProcAProcessFinishesTheSetItsMarkerNamesItBy) {
  QUELBY_SKIP_UNDER_THREAD_SANITIZER(quelby::testing::forked_child_restarts_a_lock);
  const auto [first, second, before] = first_served_and_an_unready_second();
  if (HasFailure()) return;
  const fs::path marker = cells_root() / "supervisor-install" / "in-progress";
  const std::string kept = unfinished_rollback_marker(second);
  if (HasFatalFailure()) return;
  auto run = quelby::testing::run_in_a_pid_namespace_over_the_outer_proc([&] {
    // This process as /proc shows it, its stamp "<id> <start ticks>".
    std::error_code ec;
    const std::string id = fs::read_symlink("/proc/self", ec).string();
    const auto start = platform::process_start_ticks(static_cast<pid_t>(std::stol(id.empty() ? "0" : id)));
    const std::string stamp = id + " " + std::to_string(start.value_or(0));
    { std::ofstream(marker, std::ios::trunc) << stamp << kept.substr(kept.find('\n')); }
    auto finished = finish_interrupted_supervisor_install();
    return std::string(!finished ? "failed " + finished.error().text : *finished ? "finished" : "kept");
  });
  if (!run) GTEST_SKIP() << "no PID namespace can be made here (" << run.error() << ")";
  EXPECT_NE(run->said, "kept") << "its own set was taken for a live other installer's";
  auto finished = finish_interrupted_supervisor_install();
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_EQ(snapshot(first.cell_id), before);
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
}

// A kept set whose marker names a live process whose start cannot be read (its /proc entry failing
// to read) may be that installer's own, in flight: it is kept, never put back from under it.
TEST_F(SupervisorInstallTest, ASetOfALiveInstallerWhoseStartCannotBeReadIsKept) {
  const auto [first, second, before] = first_served_and_an_unready_second();
  if (HasFailure()) return;
  const fs::path marker = cells_root() / "supervisor-install" / "in-progress";
  const std::string kept = unfinished_rollback_marker(second);
  if (HasFatalFailure()) return;
  // The installer: a process that lives on, named in the marker by its stamp.
  const pid_t installer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ours until reaped, so its id names no other process: ended here however the test returns.
  struct Ends {
    pid_t pid;
    ~Ends() {
      (void)quelby::testing::signal_own_child(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  } ends{installer};
  const std::string installer_folder = quelby::testing::proc_folder_of_own(installer);
  ASSERT_TRUE(quelby::testing::eventually([&] { return slurp(installer_folder + "/comm") == "sleep\n"; }));
  const auto ticks = platform::process_start_ticks(installer);
  ASSERT_TRUE(ticks);
  std::string stamp = std::to_string(installer) + " " + std::to_string(*ticks);
  if (auto self = platform::this_process_as_proc_shows_it(); self && self->pid_namespace)
    stamp += " " + std::to_string(*self->pid_namespace);
  { std::ofstream(marker, std::ios::trunc) << stamp << kept.substr(kept.find('\n')); }
  {
    quelby::testing::FileFaultScope unreadable(
        {.nth = 1, .text = installer_folder + "/stat$", .error = EIO, .sticky = true, .reads = true});
    auto finished = finish_interrupted_supervisor_install();
    ASSERT_TRUE(finished) << finished.error().text;
    EXPECT_FALSE(*finished) << "a live installer's set was put back because its start could not be read";
  }
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_NE(snapshot(first.cell_id), before);
}

// A first installation that never becomes ready, whose rollback cannot remove the new
// configuration (its unlink fails): the rollback is answered incomplete and its set stays, so the
// next start removes what was not there before.
TEST_F(SupervisorInstallTest, AFirstInstallWhoseRollbackCannotRemoveAFileSaysSoAndKeepsItsSet) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  CellSupervisorConfig never_ready = base_config();
  never_ready.runtime_release = "cell-9.0";
  FewLooksClock clock;
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = (cells_root() / "supervisor.json").string() + "$", .error = EIO, .sticky = true, .removals = true});
    auto failed = install_cell_supervisor(never_ready, secrets(), clock);
    ASSERT_FALSE(failed);
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    EXPECT_NE(failed.error().text.find("rollback incomplete: put back supervisor.json: remove "), std::string::npos)
        << failed.error().text;
    EXPECT_NE(failed.error().text.find("Input/output error"), std::string::npos) << failed.error().text;
  }
  EXPECT_TRUE(fs::exists(cells_root() / "supervisor-install" / "in-progress"));
  auto finished = finish_interrupted_supervisor_install();
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_TRUE(*finished);
  EXPECT_EQ(snapshot(never_ready.cell_id), Snapshot{});
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
}

// A rollback that cannot finish and whose marker cannot be handed over either says both: the
// marker still names this process, which finishes the rollback at its next start.
TEST_F(SupervisorInstallTest, ARollbackWhoseMarkerCannotBeHandedOverSaysSo) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  CellSupervisorConfig never_ready = base_config();
  never_ready.runtime_release = "cell-9.0";
  FewLooksClock clock;
  const std::string text =
      (cells_root() / "supervisor.json").string() + "$|" + (cells_root() / "supervisor-install" / "in-progress").string() + "$";
  std::vector<quelby::testing::FileStep> steps;
  {
    quelby::testing::FileFaultScope counting({.nth = 0, .text = text, .removals = true, .held_open = true});
    ASSERT_FALSE(install_cell_supervisor(never_ready, secrets(), clock));
    steps = quelby::testing::file_steps_seen();
  }
  // From the rollback's removal of the new file on, neither that file nor the marker can change.
  const int removal = quelby::testing::first_step_of_kind(steps, quelby::testing::FileStepKind::remove);
  ASSERT_GT(removal, 0);
  {
    quelby::testing::FileFaultScope fault(
        {.nth = removal, .text = text, .error = EIO, .sticky = true, .removals = true, .held_open = true});
    auto failed = install_cell_supervisor(never_ready, secrets(), clock);
    ASSERT_FALSE(failed);
    ASSERT_GE(quelby::testing::file_faults_fired(), 2);
    EXPECT_NE(failed.error().text.find("rollback incomplete: put back supervisor.json: remove "), std::string::npos)
        << failed.error().text;
    EXPECT_NE(failed.error().text.find("hand the kept installation over to the next start"), std::string::npos)
        << failed.error().text;
  }
  auto finished = finish_interrupted_supervisor_install();
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_TRUE(*finished);
  EXPECT_EQ(snapshot(never_ready.cell_id), Snapshot{});
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor-install"));
}

TEST_F(SupervisorInstallTest, AFirstInstallThatFailsLeavesNothingBehind) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig config = base_config();

  // The task cannot be created: no files and no task.
  break_schtasks("/Create");
  auto refused = install_cell_supervisor(config, secrets());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "start Vizavuru Dizo scheduled task: schtasks /Create failed");
  EXPECT_EQ(snapshot(config.cell_id), Snapshot{});
  EXPECT_FALSE(platform::query_task(task_name()));

  // A failure after the task started (the 75 s run out): files absent, the task left disabled.
  fs::remove(schtasks_tool());
  ASSERT_TRUE(platform::install_schtasks_stand_in());
  CellSupervisorConfig never_ready = config;
  never_ready.runtime_release = "cell-9.0";
  FewLooksClock clock;
  auto timed_out = install_cell_supervisor(never_ready, secrets(), clock);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code.value_or(""), "native.cell_supervisor.install_timeout");
  EXPECT_EQ(snapshot(config.cell_id), Snapshot{});
  auto task = platform::query_task(task_name());
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->enabled);
  EXPECT_FALSE(platform::task_instance_running(task_name()));
  EXPECT_FALSE(supervisor_pipe_present(supervisor_pipe_name().value_or("")));
}

// A first installation whose task could not be started, and whose task neither the failed start
// could delete nor the rollback disable: the task made for it stays enabled and would start the
// failed installation's supervisor at the next sign-in. The answer says both and that the rollback
// is incomplete; its kept set waits for the next start, which (the tool answering again) disables
// the task.
TEST_F(SupervisorInstallTest, AFailedInstallWhoseTaskCannotBeTakenBackSaysSo) {
  install_runtime("cell-1.0", kRevisionA, "ready-after-ms 300\n");
  const CellSupervisorConfig config = base_config();
  refuse_schtasks({"/Run", "/Delete", "/Change"});
  auto failed = install_cell_supervisor(config, secrets());
  mend_schtasks();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code.value_or(""), "native.cell_supervisor.rollback_incomplete") << failed.error().text;
  // The start's sentence gives its stop to the semicolon that follows; the put-back says once what
  // could not be done, with the tool's own words.
  EXPECT_THAT(failed.error().text,
              ::testing::HasSubstr("start Vizavuru Dizo scheduled task: ERROR: Access is denied; the Vizavuru Dizo"));
  EXPECT_THAT(failed.error().text,
              ::testing::HasSubstr("could not be put back as it was before (ERROR: Access is denied.)"));
  EXPECT_THAT(failed.error().text, ::testing::HasSubstr("disable Vizavuru Dizo scheduled task: ERROR: Access is denied."));
  auto task = platform::query_task(task_name());
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->enabled);

  auto finished = finish_interrupted_supervisor_install();
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_TRUE(*finished);
  task = platform::query_task(task_name());
  EXPECT_FALSE(task && task->enabled) << "the failed installation's task was left enabled";
  EXPECT_EQ(snapshot(config.cell_id), Snapshot{});
}

// The task's end and delete are bounded, and one that fails (refused, the tool ended by a signal)
// or never answers within its limit is said in the app log and answered: a run the end left going
// outlives the task, and a task the delete left starts a supervisor again. A task that is not there,
// or not running, has nothing left.
TEST_F(SupervisorInstallTest, ATaskEndOrDeleteThatFailsIsSaidAndAnswered) {
  const testing::ScopedProcessStores stores;
  const fs::path pid_file = root() / "schtasks.pid";
  struct Case {
    const char* name;
    const char* operation;
    std::string script;  // run for `operation`; empty: the stand-in answers it
    bool task_there;
    std::string told;  // empty: nothing is left
    std::chrono::milliseconds tool_limit = testing::eventually_limit;
  };
  const std::string refusal = "echo 'ERROR: Access is denied.' >&2\nexit 1\n";
  // The hung tool waits while this test runs: its number is read after its limit may have ended
  // it, and only a waiter of this test's own (which a newcomer at the number is not) reads as left.
  const std::string hang = "echo $$ > '" + pid_file.string() + "'\nexec " + testing::waits_until_the_test_ends() + "\n";
  const Case cases[] = {
      {"end refused", "/End", refusal, true, "ERROR: Access is denied."},
      {"end ended by a signal", "/End", "kill -9 $$\n", true, "schtasks /End failed"},
      {"end never answers", "/End", hang, true, "schtasks /End did not finish", 2s},
      {"end of a task not running", "/End", "", true, ""},
      {"end of a task not there", "/End", "", false, ""},
      {"delete refused", "/Delete", refusal, true, "ERROR: Access is denied."},
      {"delete ended by a signal", "/Delete", "kill -9 $$\n", true, "schtasks /Delete failed"},
      {"delete never answers", "/Delete", hang, true, "schtasks /Delete did not finish", 2s},
      {"delete of a task not there", "/Delete", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(schtasks_tool());
    fs::remove(pid_file);
    ASSERT_TRUE(platform::install_schtasks_stand_in());
    // A task with nothing running: its end has no run to end.
    if (c.task_there) {
      ASSERT_TRUE(run_schtasks({"/Create", "/TN", task_name(), "/SC", "ONCE", "/TR", "/bin/true", "/F"}));
    } else {
      ASSERT_TRUE(run_schtasks({"/Delete", "/TN", task_name(), "/F"}) || !platform::query_task(task_name()));
    }
    if (!c.script.empty()) {
      fs::remove(schtasks_tool());
      std::ofstream(schtasks_tool()) << "#!/bin/sh\nif [ \"$1\" = \"" << c.operation << "\" ]; then\n"
                                     << c.script << "fi\nexec " << platform::schtasks_stand_in_program().string()
                                     << " \"$@\"\n";
      fs::permissions(schtasks_tool(), fs::perms::owner_all);
    }
    std::optional<std::string> left;
    std::string logged;
    if (std::string(c.operation) == "/End") {
      left = stop_supervisor_task(task_name(), c.tool_limit);
      logged = "The Vizavuru Dizo supervisor's task could not be ended: ";
    } else {
      auto deleted = delete_supervisor_task(c.tool_limit);
      if (!deleted) left = deleted.error().text;
      logged = "The Vizavuru Dizo supervisor's task could not be deleted: ";
    }
    if (c.told.empty()) {
      EXPECT_EQ(left, std::nullopt);
      continue;
    }
    ASSERT_TRUE(left) << "a step that left the task (or its run) was answered as done";
    EXPECT_NE(left->find(c.told), std::string::npos) << *left;
    const auto log = foundation::app_log_path();
    ASSERT_TRUE(log);
    EXPECT_NE(slurp(*log).find(logged + c.told), std::string::npos) << slurp(*log);
    if (!c.script.starts_with("echo $$")) continue;
    const std::string pid = slurp(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(testing::KillsAtExit::found_waiter(static_cast<pid_t>(std::stol(pid))).holds())
        << "the stand-in outlived its limit";
  }
}

TEST_F(SupervisorInstallTest, InvalidInputTouchesNothing) {
  CellSupervisorConfig config = base_config();
  config.bind_host = "10.0.0.1";
  EXPECT_FALSE(install_cell_supervisor(config, secrets()));
  auto short_secrets = secrets();
  short_secrets.data_home_key = "x";
  EXPECT_EQ(install_cell_supervisor(base_config(), short_secrets).error().code.value_or(""),
            "native.cell_supervisor.secrets_incomplete");
  EXPECT_EQ(snapshot(config.cell_id), Snapshot{});
  EXPECT_FALSE(platform::query_task(task_name()));
}

TEST_F(SupervisorInstallTest, SchtasksFailuresReportTheirTextOrTheOperation) {
  for (const std::string operation : {"/Create", "/Run", "/End", "/Change", "/Delete"}) {
    break_schtasks(operation);
    auto failed = run_schtasks({operation, "/TN", "x"});
    ASSERT_FALSE(failed) << operation;
    EXPECT_EQ(failed.error(), "schtasks " + operation + " failed");
  }
  fs::remove(schtasks_tool());
  ASSERT_TRUE(platform::install_schtasks_stand_in());
  EXPECT_EQ(run_schtasks({"/Run", "/TN", "nothing"}).error(), "ERROR: The system cannot find the file specified.");
  {
    const testing::ScopedEnv no_root("SystemRoot", std::nullopt);
    EXPECT_EQ(run_schtasks({"/Run", "/TN", "x"}).error(), "no SystemRoot");
  }
  fs::remove(schtasks_tool());
  EXPECT_TRUE(run_schtasks({"/Run", "/TN", "x"}).error().starts_with("run schtasks: "));
}

// The tool is found only under a Windows folder in drive form: an inherited SystemRoot naming a
// folder of this machine (one another account can write to, say) does not choose what runs.
TEST_F(SupervisorInstallTest, SchtasksIsFoundOnlyUnderADriveFormSystemRoot) {
  const fs::path planted = root() / "planted";
  const fs::path marker = root() / "planted-ran";
  const fs::path tool = planted.string() + "\\System32\\schtasks.exe";
  std::ofstream(tool) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(tool, fs::perms::owner_all);
  for (const std::string& value : {planted.string(), std::string("Windows"), std::string("\\\\server\\share")}) {
    SCOPED_TRACE(value);
    testing::ScopedEnv inherited("SystemRoot", value);
    auto ran = run_schtasks({"/Run", "/TN", "x"});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "no SystemRoot");
    EXPECT_FALSE(fs::exists(marker));
  }
  // Nor does a drive-form one whose first part is a path of this machine ("C:\/tmp/x").
  const fs::path real_tool = planted / "System32" / "schtasks.exe";
  fs::create_directories(real_tool.parent_path());
  fs::copy_file(tool, real_tool);
  testing::ScopedEnv inherited("SystemRoot", "C:\\" + planted.string());
  EXPECT_FALSE(run_schtasks({"/Run", "/TN", "x"}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SupervisorTaskDefinition, TheDocumentAndItsRefusals) {
  const std::string sid = "S-1-5-21-3623811015-3361044348-30300820-1000";
  auto xml = supervisor_task_definition(sid, "/opt/Q & H/quelby", "/home/o w/.k2k/cells/supervisor.json");
  ASSERT_TRUE(xml) << xml.error();
  for (const auto& line : std::vector<std::string>{
           "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.3\" "
           "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n  <RegistrationInfo>\n",
           "    <Description>Runs this account&apos;s private Vizavuru Dizo for Quelby Host.</Description>\n",
           "    <URI>\\Quelby Vizavuru Dizo " + sid + "</URI>\n",
           "      <UserId>" + sid + "</UserId>\n      <Repetition>\n        <Interval>PT5M</Interval>\n",
           "      <LogonType>InteractiveToken</LogonType>\n      <RunLevel>LeastPrivilege</RunLevel>\n",
           "    <RestartOnFailure>\n      <Interval>PT1M</Interval>\n      <Count>999</Count>\n",
           "      <Command>/opt/Q &amp; H/quelby</Command>\n",
           "      <Arguments>--cell-supervisor &quot;/home/o w/.k2k/cells/supervisor.json&quot;</Arguments>\n"
           "    </Exec>\n  </Actions>\n</Task>\n"})
    EXPECT_NE(xml->find(line), std::string::npos) << line;
  EXPECT_TRUE(supervisor_task_definition(sid, "C:\\Program Files\\Q\\quelby.exe", "C:\\a\tb\\supervisor.json"));
  EXPECT_TRUE(supervisor_task_definition("S-1-" + std::string(180, '5'), "/q", "/c"));

  for (const auto& bad_sid : std::vector<std::string>{"S-1-" + std::string(181, '5'), std::string("S-2-5-18"), std::string("s-1-5-18"),
                                    std::string("S-1-5 18"), std::string("S-1")})
    EXPECT_EQ(supervisor_task_definition(bad_sid, "/q", "/c").error(), "the Vizavuru Dizo task needs the user's SID");
  for (const auto& bad_path : std::vector<std::string>{"relative/q", "/q\"x", "/q\nx", "/q\rx", std::string("/q\0x", 4)})
    EXPECT_EQ(supervisor_task_definition(sid, bad_path, "/c").error(),
              "Vizavuru Dizo task path " + bad_path + " must be absolute and plain");
  EXPECT_EQ(supervisor_task_definition(sid, "/q", "c").error(), "Vizavuru Dizo task path c must be absolute and plain");

  EXPECT_EQ(encode_utf16le_bom("a\xc3\xa9\xf0\x9f\x98\x80"), std::string("\xff\xfe" "a\0\xe9\0\x3d\xd8\x00\xde", 10));
}

}  // namespace
}  // namespace quelby::cell
