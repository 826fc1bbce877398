// The administrative modes run as the built program against a machine root with fake tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/service/daemon_release.hpp"
#include "host/service/service_for_tests.hpp"
#include "host/service/uninstall_service.hpp"
#include "platform/process.hpp"
#include "testing/kills_at_exit.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/service_manager.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"

namespace quelby::service::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* admin_line = "this needs an administrator (the Quelby Host installer runs it elevated)";

// A private network folder that cannot be looked at (here: below a link that names itself) is no
// folder gone: emptying it is refused, never answered as done.
TEST_F(InstalledHostTest, APrivateNetworkFolderThatCannotBeLookedAtIsNotEmptiedAsGone) {
  const fs::path loop = root() / "looping";
  fs::create_symlink(loop, loop);
  auto emptied = empty_private_network_folder(loop / "state", nullptr);
  ASSERT_FALSE(emptied.has_value()) << "a folder that could not be looked at was answered as emptied";
  EXPECT_THAT(emptied.error(), HasSubstr((loop / "Sorvane").string()));
}

// A daemon folder whose look fails (a link at its name that loops) is no folder gone: the
// uninstallation removes what stands at the name, never answering done with it left there.
TEST_F(InstalledHostTest, AnUninstallNeverTakesADaemonFolderItCannotLookAtForGone) {
  const fs::path daemon_root = paths_.install_dir / "daemon";
  fs::create_directories(paths_.install_dir);
  fs::create_symlink(daemon_root, daemon_root);
  auto removed = run_mode({"--uninstall-service"});
  std::error_code ec;
  const auto left = fs::symlink_status(daemon_root, ec).type();
  EXPECT_TRUE(left == fs::file_type::not_found || removed.exit_code != 0)
      << "the uninstallation answered done and left the daemon folder's name standing:\n"
      << removed.standard_output;
}

TEST_F(InstalledHostTest, ModesRefuseWithoutAnAdministrator) {
  const std::vector<std::vector<std::string>> modes = {
      {"--install-service"}, {"--uninstall-service", "--purge"}, {"--set-owner", "S-1-5-21-1-2-3-1001"},
      {"--clear-private-network"}};
  for (const auto& args : modes) {
    SCOPED_TRACE(args[0]);
    auto result = run_mode(args, {{"QUELBY_ACCOUNT_UID", "1000"}});
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_THAT(result.standard_output, HasSubstr(admin_line));
  }
  EXPECT_FALSE(fs::exists(paths_.install_dir / "daemon"));
  EXPECT_FALSE(fs::exists(paths_.state_dir));
}

TEST_F(InstalledHostTest, HostServiceFromAConsoleSaysItRunsOnlyAsTheService) {
  auto result = run_mode({"--host-service"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.standard_output, HasSubstr("--host-service runs only as the QuelbyHostDaemon service: "));
}

TEST_F(InstalledHostTest, InstallBuildsRegistersAndPrunesThenUninstallRemoves) {
  auto first = run_mode({"--install-service"});
  ASSERT_EQ(first.exit_code, 0) << first.standard_output;
  EXPECT_THAT(first.standard_output, HasSubstr("no signed-in user to record as the owner"));
  EXPECT_THAT(first.standard_output, HasSubstr("the Quelby Host service is installed and answering"));
  const auto daemon_root = paths_.install_dir / "daemon";
  auto first_name = read_release_pointer(daemon_root, "current");
  ASSERT_TRUE(first_name && *first_name);
  EXPECT_TRUE(first_name->value().starts_with("rev1-"));
  EXPECT_TRUE(fs::is_regular_file(new_release_dir(daemon_root, **first_name) / "venv" / "Lib" / "site-packages" /
                                  "quelby_host_daemon_source.pth"));
  EXPECT_THAT(read_text(paths_.state_dir / "logs" / "install-service.log"), HasSubstr("building daemon release rev1-"));

  auto manager = platform::ServiceManager::connect();
  ASSERT_TRUE(manager);
  auto service = manager->open_service(host_service_name, platform::service_access::all);
  ASSERT_TRUE(service);
  auto config = service->query_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->command_line, "\"" + exe_.string() + "\" --host-service");
  EXPECT_EQ(config->display_name, "Quelby Host");
  EXPECT_EQ(config->start_type, platform::service_start::auto_start);
  EXPECT_EQ(config->description, "Runs Quelby Host: this computer's Agent computers and its connection to Quelby.");
  ASSERT_EQ(config->failure_actions.actions.size(), 3u);
  EXPECT_EQ(config->failure_actions.actions[1].delay, std::chrono::seconds(30));
  EXPECT_EQ(config->failure_actions.reset_period, std::chrono::seconds(86400));
  EXPECT_FALSE(config->failure_actions_on_non_crash_failures);
  EXPECT_EQ(config->preshutdown_timeout, std::chrono::milliseconds(30000));

  // Two more installs: the oldest release goes once the newest answers.
  auto second = run_mode({"--install-service"});
  ASSERT_EQ(second.exit_code, 0) << second.standard_output;
  auto third = run_mode({"--install-service"});
  ASSERT_EQ(third.exit_code, 0) << third.standard_output;
  EXPECT_THAT(third.standard_output, HasSubstr("removed old release " + **first_name));
  EXPECT_FALSE(fs::exists(new_release_dir(daemon_root, **first_name)));

  auto removed = run_mode({"--uninstall-service"});
  EXPECT_EQ(removed.exit_code, 0) << removed.standard_output;
  EXPECT_THAT(removed.standard_output, HasSubstr("deleted the Quelby Host service"));
  EXPECT_THAT(removed.standard_output, HasSubstr("removed the guest network"));
  EXPECT_THAT(removed.standard_output, HasSubstr("removed the screen sharing firewall rule"));
  EXPECT_FALSE(fs::exists(daemon_root));
  EXPECT_TRUE(fs::exists(paths_.state_dir));
  EXPECT_THAT(read_text(paths_.state_dir / "logs" / "host-service.log"), HasSubstr("daemon stopped (exit 0)"));
  EXPECT_THAT(read_text(root() / "tool-calls"), HasSubstr("schtasks.exe /Delete /TN Quelby Host update finish /F"));

  // Again: nothing left to delete, still a success; with purge the state goes too.
  auto again = run_mode({"--uninstall-service", "--purge"});
  EXPECT_EQ(again.exit_code, 0) << again.standard_output;
  EXPECT_THAT(again.standard_output, Not(HasSubstr("deleted the Quelby Host service")));
  EXPECT_FALSE(fs::exists(paths_.state_dir));
}

// The boot task that finishes an interrupted update starts an update runner at every system start:
// an uninstallation that could not delete it says so in its log and in its outcome, as for the
// private network's service; a task that was not there is gone already.
TEST_F(InstalledHostTest, AnUninstallThatLeavesTheUpdateTaskSaysSo) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  struct Case {
    const char* name;
    std::string script;
    std::string told;  // empty: the uninstallation is done
  };
  const Case cases[] = {
      {"no such task", "#!/bin/sh\necho 'ERROR: The system cannot find the file specified.' >&2\nexit 1\n", ""},
      {"refused", "#!/bin/sh\necho 'ERROR: Access is denied.' >&2\nexit 1\n",
       "schtasks /Delete failed (exit code: 1): ERROR: Access is denied."},
      {"ended by a signal", "#!/bin/sh\nkill -9 $$\n", "schtasks /Delete failed (exit code: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(schtasks);
    write_text(schtasks, c.script, true);
    auto removed = run_mode({"--uninstall-service"});
    if (c.told.empty()) {
      EXPECT_EQ(removed.exit_code, 0) << removed.standard_output;
      EXPECT_THAT(removed.standard_output, Not(HasSubstr("the update task wasn't removed")));
    } else {
      EXPECT_EQ(removed.exit_code, 1) << removed.standard_output;
      EXPECT_THAT(removed.standard_output, HasSubstr("the update task wasn't removed: " + c.told));
      EXPECT_THAT(removed.standard_output, HasSubstr("uninstall failed: the update task wasn't removed: " + c.told));
    }
  }
}

// An updater folder the uninstallation can neither delete nor move aside (a name in it held open)
// keeps the run folders and their runner copies on the machine: said in the outcome as the other
// things the removal leaves are, never answered as done, and the next uninstallation with the name
// let go removes it and is done.
TEST_F(InstalledHostTest, AnUninstallThatLeavesTheUpdaterFolderSaysSo) {
  const fs::path updater = paths_.install_dir.parent_path() / "Quelby Host Updater";
  auto installed = run_mode({"--install-service"});
  ASSERT_EQ(installed.exit_code, 0) << installed.standard_output;
  fs::create_directories(updater / "run-1");
  write_text(updater / "run-1" / "plan.json", "{}");
  const quelby::testing::ChildFileFault held(
      {.nth = 1, .text = updater.string(), .error = EBUSY, .sticky = true, .removals = true, .held_open = true});
  auto removed =
      run_mode({"--uninstall-service"}, quelby::testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, held.fault()));
  EXPECT_TRUE(fs::exists(updater / "run-1" / "plan.json")) << removed.standard_output;
  EXPECT_EQ(removed.exit_code, 1) << removed.standard_output;
  EXPECT_THAT(removed.standard_output, HasSubstr("uninstall failed: the updater folder wasn't removed: "));
  auto again = run_mode({"--uninstall-service"});
  EXPECT_EQ(again.exit_code, 0) << again.standard_output;
  EXPECT_FALSE(fs::exists(updater));
}

// What the removal's other tools leave (a firewall rule netsh would not delete, the guest network
// PowerShell stopped short of removing) is said in the log and in the outcome, as for the update
// task: the uninstallation is never answered as done over it. A rule that is not there is gone
// already.
TEST_F(InstalledHostTest, AnUninstallThatLeavesAFirewallRuleOrTheGuestNetworkSaysSo) {
  const fs::path netsh = paths_.windows_dir / "System32" / "netsh.exe";
  const fs::path powershell = windows_tool_path();
  struct Case {
    const char* name;
    fs::path tool;
    std::optional<std::string> script;  // none: the tool is not there
    std::string told;                   // empty: the uninstallation is done
  };
  const Case cases[] = {
      {"no such rule", netsh, "#!/bin/sh\necho 'No rules match the specified criteria.'\nexit 1\n", ""},
      {"netsh refused", netsh, "#!/bin/sh\necho 'The requested operation requires elevation.'\nexit 1\n",
       "the firewall rule Quelby Sorvane wasn't removed: netsh failed (exit code: 1): The requested operation "
       "requires elevation."},
      {"netsh ended by a signal", netsh, "#!/bin/sh\nkill -9 $$\n",
       "the firewall rule Quelby Sorvane wasn't removed: netsh failed (exit code: "},
      {"netsh missing", netsh, std::nullopt, "the firewall rule Quelby Sorvane wasn't removed: run " + netsh.string() + ": "},
      {"PowerShell stopped", powershell, "#!/bin/sh\necho 'Remove-NetNat : Access is denied.'\nexit 1\n",
       "the guest network wasn't removed: PowerShell stopped (exit code: 1): Remove-NetNat : Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = read_text(c.tool);
    fs::remove(c.tool);
    if (c.script) write_text(c.tool, *c.script, true);
    auto removed = run_mode({"--uninstall-service"});
    fs::remove(c.tool);
    write_text(c.tool, kept, true);
    if (c.told.empty()) {
      EXPECT_EQ(removed.exit_code, 0) << removed.standard_output;
      EXPECT_THAT(removed.standard_output, Not(HasSubstr("wasn't removed")));
      continue;
    }
    EXPECT_EQ(removed.exit_code, 1) << removed.standard_output;
    EXPECT_THAT(removed.standard_output, HasSubstr(c.told));
    EXPECT_THAT(removed.standard_output, HasSubstr("uninstall failed: " + c.told));
  }
  // The screen sharing rule's own failure is told as well, and one whose netsh never answers is
  // ended at the step's limit.
  const fs::path pid_file = root() / "netsh.pid";
  write_text(netsh, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec " + quelby::testing::waits_until_the_test_ends() + "\n", true);
  auto hung = delete_firewall_rule(paths_, screen_sharing_firewall_rule, "removed", nullptr, std::chrono::seconds(1));
  ASSERT_FALSE(hung.has_value()) << "a rule whose netsh never answered was answered as deleted";
  EXPECT_EQ(hung.error(), "the firewall rule Quelby screen sharing wasn't removed: run " + netsh.string() + ": " +
                              platform::os_error_from_code(platform::win_error::timeout).text());
  const std::string pid = read_text(pid_file);
  ASSERT_FALSE(pid.empty());
  // Read after its limit ended it: only a waiter of this test's own is the tool left.
  EXPECT_FALSE(quelby::testing::KillsAtExit::found_waiter(static_cast<pid_t>(std::stol(pid))).holds())
      << "netsh outlived its limit";
}

// The machine's own schtasks deletes the task of this machine: the tool's fresh environment keeps
// the machine it runs on, or it would look at another machine's tasks and find none there.
TEST_F(InstalledHostTest, TheUpdateTaskIsDeletedOnTheMachineItIsOn) {
  fs::remove(paths_.windows_dir / "System32" / "schtasks.exe");
  ASSERT_TRUE(platform::install_schtasks_stand_in());
  ASSERT_TRUE(platform::create_task(std::string(update_finish_task),
                                    platform::simple_task_definition("S-1-5-18", "/bin/true", true), true));
  ASSERT_TRUE(platform::query_task(update_finish_task));
  auto deleted = delete_update_task(paths_);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(platform::query_task(update_finish_task)) << "the delete was answered as done, and the task is there";
}

// A schtasks that never answers holds the task's delete no longer than its limit: it is ended, and
// the delete fails with the time-out; one that cannot be started fails with the cause.
TEST_F(InstalledHostTest, AnUpdateTaskDeleteThatNeverAnswersOrCannotStartFailsWithTheCause) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  const fs::path pid_file = root() / "schtasks.pid";
  write_text(schtasks, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec " + quelby::testing::waits_until_the_test_ends() + "\n", true);
  auto deleted = delete_update_task(paths_, std::chrono::seconds(1));
  ASSERT_FALSE(deleted.has_value()) << "a delete that never answered was answered as done";
  EXPECT_EQ(deleted.error(), "run " + schtasks.string() + ": " +
                                 platform::os_error_from_code(platform::win_error::timeout).text());
  const std::string pid = read_text(pid_file);
  ASSERT_FALSE(pid.empty());
  // Read after its limit ended it: only a waiter of this test's own is the tool left.
  EXPECT_FALSE(quelby::testing::KillsAtExit::found_waiter(static_cast<pid_t>(std::stol(pid))).holds())
      << "the stand-in outlived its limit";

  fs::remove(schtasks);
  deleted = delete_update_task(paths_);
  ASSERT_FALSE(deleted.has_value()) << "a delete that could not start was answered as done";
  EXPECT_THAT(deleted.error(), HasSubstr("run " + schtasks.string() + ": "));
}

// An uninstallation whose deletion of the daemon folder fails at one file (held open for a moment,
// or a failing disk): the service is already deleted, so the folder goes aside whole and the
// uninstallation is done, saying what was left; a second one deletes that.
TEST_F(InstalledHostTest, AnUninstallWhoseDaemonFolderCannotBeDeletedWholeStillEnds) {
  auto installed = run_mode({"--install-service"});
  ASSERT_EQ(installed.exit_code, 0) << installed.standard_output;
  const auto daemon_root = paths_.install_dir / "daemon";
  const quelby::testing::ChildFileFault fault(
      {.nth = 1, .text = "/releases/rev1-", .error = EIO, .sticky = true, .removals = true});
  auto removed = run_mode({"--uninstall-service"},
                          quelby::testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault.fault()));
  EXPECT_EQ(removed.exit_code, 0) << removed.standard_output;
  EXPECT_THAT(removed.standard_output, HasSubstr("deleted the Quelby Host service"));
  EXPECT_THAT(removed.standard_output, HasSubstr("couldn't delete all of " + daemon_root.string()));
  EXPECT_FALSE(fs::exists(daemon_root));
  auto again = run_mode({"--uninstall-service"});
  EXPECT_EQ(again.exit_code, 0) << again.standard_output;
  EXPECT_FALSE(fs::exists(daemon_root.string() + ".removing"));
}

// A walk over an uninstallation's removals under the installation folder, each failed once (EIO)
// and the uninstallation (a program of its own) killed at each: the uninstallation ends and says
// what it could not delete, or fails with the cause; a second one ends with nothing of the daemon
// or the updater left, aside or in place.
TEST_F(InstalledHostTest, EachRemovalOfAnUninstallFailedOrKilledLeavesNothingAfterTheNext) {
  const fs::path daemon_root = paths_.install_dir / "daemon";
  const fs::path updater = paths_.install_dir.parent_path() / "Quelby Host Updater";
  const std::string text = paths_.install_dir.parent_path().string();
  const fs::path logs = paths_.install_dir.parent_path().parent_path();
  const std::string log = (logs / "uninstall-steps.log").string();
  auto installed = run_mode({"--install-service"});
  ASSERT_EQ(installed.exit_code, 0) << installed.standard_output;
  fs::create_directories(updater / "run-1");
  write_text(updater / "run-1" / "plan.json", "{}");
  auto counted = run_mode({"--uninstall-service"}, quelby::testing::preloaded_fault_environment(
                                                        QUELBY_FILE_FAULTS_PRELOAD, {.nth = 0, .text = text, .removals = true}, log));
  ASSERT_EQ(counted.exit_code, 0) << counted.standard_output;
  const auto removals = quelby::testing::read_file_step_log(log);
  ASSERT_GE(removals.size(), 3u);
  // The removals are mostly the files of one release's tree, alike: the walk takes a dozen spread
  // over them, the first and the last among them (every one was walked once by hand).
  const std::size_t stride = std::max<std::size_t>(1, removals.size() / 12);
  auto walked = [&](int nth) {
    return nth == static_cast<int>(removals.size()) || (nth - 1) % static_cast<int>(stride) == 0;
  };
  int round = 0;
  quelby::testing::FileFaultWalk walk;
  for (const auto& [nth, kill, what] : quelby::testing::each_removal_failed_or_killed(removals)) {
    if (!walked(nth)) continue;
    SCOPED_TRACE(what);
    auto again = run_mode({"--install-service"});
    ASSERT_EQ(again.exit_code, 0) << again.standard_output;
    fs::create_directories(updater / "run-1");
    write_text(updater / "run-1" / "plan.json", "{}");
    if (kill) {
      // The uninstallation is held inside its nth removal, then killed there.
      const std::string held_log = (logs / ("held-" + std::to_string(++round) + ".log")).string();
      platform::ProcessOptions options;
      options.program = exe_;
      options.args = {"--uninstall-service"};
      quelby::testing::ChildFileFault held(
          {.nth = nth, .text = text, .error = EIO, .removals = true, .hold = true}, walk);
      options.env_set = quelby::testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, held.fault(), held_log);
      options.stdout_target = platform::StdioTarget::null_device();
      options.stderr_target = platform::StdioTarget::null_device();
      auto process = platform::start_process(options);
      ASSERT_TRUE(process);
      EXPECT_TRUE(quelby::testing::eventually([&] {
        return quelby::testing::read_file_step_log(held_log).size() >= static_cast<std::size_t>(nth);
      }));
      ASSERT_TRUE(process->kill());
      ASSERT_TRUE(process->wait());
    } else {
      const quelby::testing::ChildFileFault fault({.nth = nth, .text = text, .error = EIO, .removals = true}, walk);
      auto removed = run_mode({"--uninstall-service"},
                              quelby::testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault.fault()));
      if (removed.exit_code != 0) {
        EXPECT_THAT(removed.standard_output, HasSubstr("Input/output error"));
      }
    }
    auto next = run_mode({"--uninstall-service"});
    EXPECT_EQ(next.exit_code, 0) << next.standard_output;
    for (const fs::path& gone : {daemon_root, updater}) {
      EXPECT_FALSE(fs::exists(gone)) << gone;
      EXPECT_FALSE(fs::exists(gone.string() + ".removing")) << gone;
    }
  }
}

TEST_F(InstalledHostTest, FailedPreflightLogsTheLastLinesAndRemovesTheRelease) {
  std::string preflight = "3\n";
  for (int i = 1; i <= 20; ++i) preflight += "check " + std::to_string(i) + "\n";
  write_text(paths_.install_dir / "daemon-src" / "fake-preflight", preflight);
  auto result = run_mode({"--install-service"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.standard_output, HasSubstr("  check 16\n"));
  EXPECT_THAT(result.standard_output, Not(HasSubstr("  check 15\n")));
  EXPECT_THAT(result.standard_output, HasSubstr("\"host-daemon\", \"preflight\"] failed (exit code: 3)"));
  EXPECT_THAT(result.standard_output, HasSubstr("install failed: "));
  EXPECT_TRUE(fs::is_empty(paths_.install_dir / "daemon" / "releases"));
  EXPECT_FALSE(fs::exists(paths_.install_dir / "daemon" / "current"));
}

TEST_F(InstalledHostTest, MissingMaterialAndLinksInTheMaterialFailTheInstall) {
  fs::create_symlink("/etc", paths_.install_dir / "daemon-src" / "planted");
  auto linked = run_mode({"--install-service"});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_THAT(linked.standard_output, HasSubstr("copy the daemon source: "));
  EXPECT_THAT(linked.standard_output, HasSubstr("planted is a link"));

  fs::remove_all(paths_.install_dir / "daemon-site-packages");
  auto missing = run_mode({"--install-service"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.standard_output,
              HasSubstr("install failed: the installer's " + (paths_.install_dir / "daemon-site-packages").string() +
                        " is missing; reinstall Quelby Host"));
  EXPECT_TRUE(fs::is_empty(paths_.install_dir / "daemon" / "releases"));
}

TEST_F(InstalledHostTest, ANewReleaseThatDoesNotAnswerRollsBack) {
  ASSERT_EQ(run_mode({"--install-service"}).exit_code, 0);
  const auto daemon_root = paths_.install_dir / "daemon";
  auto good = **read_release_pointer(daemon_root, "current");
  // The new release's daemon finds its pipe taken: the service stops with an error.
  write_text(paths_.install_dir / "daemon-src" / "fake-daemon-script", "exit 86\n");
  auto result = run_mode({"--install-service"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.standard_output, HasSubstr("the new release didn't start: the service stopped (ServiceSpecific(231))"));
  EXPECT_THAT(result.standard_output, HasSubstr("rolled back to the previous release"));
  EXPECT_THAT(result.standard_output, HasSubstr("the previous release is running"));
  EXPECT_THAT(result.standard_output, HasSubstr("install failed: the service stopped (ServiceSpecific(231))"));
  EXPECT_EQ(**read_release_pointer(daemon_root, "current"), good);
  EXPECT_THAT(read_text(paths_.state_dir / "logs" / "host-service.log"),
              HasSubstr("another process holds the Host service's pipe (daemon exit 86); the service stops with error 231"));
}

TEST_F(InstalledHostTest, PurgeRemovesThePrivateNetworkServiceAndItsState) {
  auto manager = platform::ServiceManager::connect(platform::manager_access::all);
  ASSERT_TRUE(manager);
  platform::ServiceConfig config;
  config.name = std::string(sorvane_service_name);
  config.command_line = "/bin/true";
  ASSERT_TRUE(manager->create_service(config, platform::service_access::all));
  write_text(paths_.install_dir / "sorvane-runtime" / "sorvaned.exe", "#!/bin/sh\necho 'refused: boom'\nexit 2\n", true);
  const auto sorvane = paths_.state_dir.parent_path() / "Sorvane";
  write_text(sorvane / "node.json", "{}");
  auto result = run_mode({"--uninstall-service", "--purge"});
  EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  EXPECT_THAT(result.standard_output, HasSubstr("sorvaned uninstall-service failed (exit code: 2): refused: boom"));
  EXPECT_THAT(result.standard_output, HasSubstr("removed the private network service"));
  EXPECT_THAT(result.standard_output, HasSubstr("removed " + sorvane.string()));
  EXPECT_FALSE(fs::exists(sorvane));
  EXPECT_FALSE(fs::exists(paths_.state_dir));
  EXPECT_EQ(manager->open_service(sorvane_service_name, platform::service_access::query_status).error().code,
            platform::service_error::does_not_exist);
}

TEST_F(InstalledHostTest, TheServiceStartsACrashedDaemonAgainAfterFiveSeconds) {
  write_text(paths_.install_dir / "daemon-src" / "fake-daemon-script", "crash\nserve\n");
  auto result = run_mode({"--install-service"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_output;
  auto log = read_text(paths_.state_dir / "logs" / "host-service.log");
  EXPECT_THAT(log, HasSubstr("the daemon exited with 139; starting it again in 5 s"));
  auto stopped = run_mode({"--uninstall-service"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.standard_output;
  log = read_text(paths_.state_dir / "logs" / "host-service.log");
  EXPECT_THAT(log, HasSubstr("daemon stopped (exit 0)"));
  EXPECT_THAT(log, HasSubstr("service stopped (Win32(0))"));
}

TEST_F(InstalledHostTest, TheInstalledProgramIsKnownByItsFolderAndItsOwner) {
  // Another letter case of the name is the same program.
  place_program(QUELBY_HOST_PROGRAM, paths_.install_dir / "quelby host.EXE");
  auto other_case = run(paths_.install_dir / "quelby host.EXE", {"--set-owner", "S-1-5-21-1-2-3-1001"});
  EXPECT_EQ(other_case.exit_code, 0) << other_case.standard_output;
  // An installation folder an ordinary account owns is not trusted.
  ASSERT_EQ(::chown(paths_.install_dir.c_str(), 4321, 4321), 0);
  auto foreign = run_mode({"--set-owner", "S-1-5-21-1-2-3-1001"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_THAT(foreign.standard_output,
              HasSubstr("couldn't record the owner: " + paths_.install_dir.string() + " is not owned by Administrators"));
}

TEST_F(InstalledHostTest, SetOwnerWritesTheRecord) {
  auto first = run_mode({"--set-owner", "S-1-5-21-1-2-3-1001"});
  EXPECT_EQ(first.exit_code, 0) << first.standard_output;
  EXPECT_THAT(first.standard_output, HasSubstr("recorded the owner; restart the Quelby Host service to apply it"));
  const auto config = paths_.state_dir / "host_daemon.json";
  EXPECT_EQ(read_text(config), "{\n  \"desktop_owner_sid\": \"S-1-5-21-1-2-3-1001\"\n}\n");
  auto again = run_mode({"--set-owner", "S-1-5-21-1-2-3-1001"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_THAT(again.standard_output, HasSubstr("that owner is already recorded"));
  auto bad = run_mode({"--set-owner", "S-1-5-"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.standard_output, HasSubstr("couldn't record the owner: not a SID"));
  auto missing = run_mode({"--set-owner"});
  EXPECT_EQ(missing.exit_code, 64);
}

// `--set-owner` on a disk that fails at each of its file steps in turn, from a machine with no
// state folder yet and from one whose record names an earlier owner beside other keys: a full
// disk (and from then on) at every step, an I/O error at every fourth. A failed run says so with
// the disk's own cause and leaves the record byte for byte as it was; none leaves a temporary;
// the next run with the disk back records the owner and keeps every other key.
TEST_F(InstalledHostTest, SetOwnerOnAFailingDiskKeepsTheRecordAtEveryStep) {
  const fs::path config = paths_.state_dir / "host_daemon.json";
  const fs::path machine_data = paths_.state_dir.parent_path();
  const std::string earlier_record = "{\n  \"desktop_owner_sid\": \"S-1-5-21-1-2-3-1000\",\n  \"host_id\": \"h1\"\n}\n";
  const std::string owner = "S-1-5-21-1-2-3-1001";
  auto preloaded = [](const quelby::testing::FileFault& fault, const std::string& step_log) {
    return quelby::testing::preloaded_fault_environment(QUELBY_FILE_FAULTS_PRELOAD, fault, step_log);
  };
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier owner recorded" : "no state folder yet");
    auto start = [&] {
      fs::remove_all(machine_data);
      if (!earlier) return;
      ASSERT_EQ(run_mode({"--set-owner", "S-1-5-21-1-2-3-1000"}).exit_code, 0);
      write_text(config, earlier_record);
    };
    start();
    const fs::path step_log = root() / "set-owner-steps.log";
    fs::remove(step_log);
    auto counted = run_mode({"--set-owner", owner}, preloaded({.nth = 0, .text = machine_data.string()}, step_log.string()));
    ASSERT_EQ(counted.exit_code, 0) << counted.standard_output;
    const auto steps = quelby::testing::read_file_step_log(step_log.string());
    ASSERT_GE(steps.size(), 4u);
    RecordProperty(earlier ? "file_steps_with_earlier_owner" : "file_steps_from_nothing", static_cast<int>(steps.size()));
    quelby::testing::FileFaultWalk walk;
    for (std::size_t n = 1; n <= steps.size(); ++n) {
      const quelby::testing::ChildFileFault armed(
          quelby::testing::filling_disk_fault(static_cast<int>(n), machine_data.string()), walk);
      const auto& fault = armed.fault();
      SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
      const bool io_error = fault.error == EIO;
      start();
      const std::string before = fs::exists(config) ? read_text(config) : "";
      auto failed = run_mode({"--set-owner", owner}, preloaded(fault, ""));
      if (failed.exit_code == 0) {
        EXPECT_THAT(read_text(config), HasSubstr("\"desktop_owner_sid\": \"" + owner + "\""));
      } else {
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_THAT(failed.standard_output, HasSubstr("couldn't record the owner: "));
        EXPECT_THAT(failed.standard_output,
                    HasSubstr(io_error ? "Input/output error" : "There is not enough space on the disk."));
        // A folder that could not be flushed after the rename may hold the new name, which a power
        // cut could take back: the record is not answered as stored, whichever name is there.
        const bool after_rename = n == steps.size() && steps[n - 1].kind == quelby::testing::FileStepKind::sync &&
                                  steps[n - 1].path == config.parent_path().string();
        if (!after_rename) {
          EXPECT_EQ(fs::exists(config) ? read_text(config) : "", before);
        }
      }
      EXPECT_EQ(quelby::testing::temporaries_left(machine_data.string()), std::vector<std::string>{})
          << failed.standard_output;

      auto again = run_mode({"--set-owner", owner});
      ASSERT_EQ(again.exit_code, 0) << again.standard_output;
      const std::string after = read_text(config);
      EXPECT_THAT(after, HasSubstr("\"desktop_owner_sid\": \"" + owner + "\""));
      if (earlier) {
        EXPECT_THAT(after, HasSubstr("\"host_id\": \"h1\""));
      }
    }
  }
}

TEST_F(InstalledHostTest, ClearPrivateNetworkEmptiesItsFolder) {
  const auto sorvane = paths_.state_dir.parent_path() / "Sorvane";
  write_text(sorvane / "node.json", "{}");
  write_text(sorvane / "keys" / "private.key", "secret");
  fs::create_symlink(root() / "tool-calls", sorvane / "link");
  auto result = run_mode({"--clear-private-network"});
  EXPECT_EQ(result.exit_code, 0) << result.standard_output;
  EXPECT_THAT(result.standard_output, HasSubstr("emptied " + sorvane.string()));
  EXPECT_TRUE(result.standard_output.ends_with(" removed\n")) << result.standard_output;
  EXPECT_TRUE(fs::is_directory(sorvane));
  EXPECT_TRUE(fs::is_empty(sorvane));
  EXPECT_THAT(read_text(root() / "tool-calls"), HasSubstr("netsh.exe advfirewall firewall delete rule name=Quelby Sorvane"));
  EXPECT_THAT(read_text(paths_.state_dir / "logs" / "clear-private-network.log"), HasSubstr(" removed\n"));

  // Not the installed copy: nothing is touched.
  write_text(sorvane / "node.json", "{}");
  auto elsewhere = run(QUELBY_HOST_PROGRAM, {"--clear-private-network"});
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_THAT(elsewhere.standard_output, HasSubstr("failed: Quelby Host must be installed in "));
  EXPECT_TRUE(fs::exists(sorvane / "node.json"));
}

}  // namespace
}  // namespace quelby::service::test
