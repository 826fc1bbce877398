// Which account the update runner takes a session's user for, when it reopens the host after an
// update, on a machine without a sessions record (every process in one default session).
#include "host/update/boot_task.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "host/service/service_control.hpp"
#include "platform/accounts.hpp"
#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sleeper as `uid`, started from `program`.
platform::OsResult<platform::Process> start_as(uid_t uid, const fs::path& program) {
  platform::ProcessOptions options;
  options.program = "/usr/bin/setpriv";
  options.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--",
                  program.string(), "60"};
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  return platform::start_process(options);
}

// Whether process `pid` runs `program` now: asked while setpriv is still becoming the program, or of
// a process that already ended (then it runs nothing).
bool runs_program(int pid, const fs::path& program) {
  std::error_code unreadable;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", unreadable) == program && !unreadable;
}

class BootTaskSessionsTest : public testing::MachineRootTest {};

// Without a sessions record every process of every account is in session 1, so the oldest process
// there may be a system daemon's or any other account's: the session's user is the account whose
// installed host runs in it, and an account that runs none is never taken for it.
TEST_F(BootTaskSessionsTest, WithoutASessionRecordTheSessionsUserIsTheOwnerWhoseHostRunsThere) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  constexpr uid_t owner = 4321;
  constexpr uid_t stranger = 4322;
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  fs::create_directories(install_dir);
  const fs::path host = install_dir / std::string(service::installed_exe_name);
  fs::copy_file("/bin/sleep", host);
  ::chmod(host.c_str(), 0755);
  // Another account's process, older than the owner's host.
  auto other = start_as(stranger, "/bin/sleep");
  ASSERT_TRUE(other);
  auto owners_host = start_as(owner, host);
  ASSERT_TRUE(owners_host);
  // setpriv becomes the program: wait until the owner's process runs the installed host.
  quelby::testing::eventually(
      [&] { return runs_program(owners_host->pid(), host); });

  EXPECT_EQ(find_owner_sessions(install_dir, platform::sid_for_uid(owner)), std::vector<std::uint32_t>{1})
      << "the owner's host runs in session 1";
  EXPECT_TRUE(find_owner_sessions(install_dir, platform::sid_for_uid(stranger)).empty())
      << "an account that runs no host is taken for the session's user";

  for (auto* process : {&*other, &*owners_host}) {
    (void)process->kill();
    (void)process->wait();
  }
}

// Two accounts run the installed host; without a sessions record both are in session 1. The
// owner's session is still found, whichever of the two started first.
TEST_F(BootTaskSessionsTest, TheOwnersSessionIsFoundBesideAnotherAccountsOlderHost) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  constexpr uid_t owner = 4321;
  constexpr uid_t other_user = 4322;
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  fs::create_directories(install_dir);
  const fs::path host = install_dir / std::string(service::installed_exe_name);
  fs::copy_file("/bin/sleep", host);
  ::chmod(host.c_str(), 0755);
  auto others_host = start_as(other_user, host);
  ASSERT_TRUE(others_host);
  auto owners_host = start_as(owner, host);
  ASSERT_TRUE(owners_host);
  for (auto* process : {&*others_host, &*owners_host})
    quelby::testing::eventually(
        [&] { return runs_program(process->pid(), host); });

  EXPECT_EQ(find_owner_sessions(install_dir, platform::sid_for_uid(owner)), std::vector<std::uint32_t>{1});
  EXPECT_EQ(find_owner_sessions(install_dir, platform::sid_for_uid(other_user)), std::vector<std::uint32_t>{1});

  for (auto* process : {&*others_host, &*owners_host}) {
    (void)process->kill();
    (void)process->wait();
  }
}

// The update closes every installed host before it replaces the program, so by the time the host
// is reopened none runs in the session any more: the host is reopened as the owner whose host ran
// there, never as the account of whatever else is oldest in the session.
TEST_F(BootTaskSessionsTest, TheHostIsReopenedAsTheOwnerAfterTheUpdateClosedIt) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  constexpr uid_t owner = 4321;
  constexpr uid_t stranger = 4322;
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  fs::create_directories(install_dir);
  const fs::path host = install_dir / std::string(service::installed_exe_name);
  fs::copy_file("/bin/sleep", host);
  ::chmod(host.c_str(), 0755);
  auto other = start_as(stranger, "/bin/sleep");
  ASSERT_TRUE(other);
  // The owner's desktop: the owner stays signed in while the host is closed.
  auto owners_desktop = start_as(owner, "/bin/sleep");
  ASSERT_TRUE(owners_desktop);
  auto owners_host = start_as(owner, host);
  ASSERT_TRUE(owners_host);
  quelby::testing::eventually(
      [&] { return runs_program(owners_host->pid(), host); });
  const std::string owner_sid = platform::sid_for_uid(owner);
  const auto sessions = find_owner_sessions(install_dir, owner_sid);
  ASSERT_EQ(sessions, std::vector<std::uint32_t>{1});

  // The update closes the host, then installs a program that tells whom it runs as.
  std::thread reaper([&] { (void)owners_host->wait(); });
  EXPECT_EQ(close_host_programs(install_dir), 1u);
  reaper.join();
  const fs::path seen = root() / "seen";
  fs::create_directories(seen);
  fs::permissions(seen, fs::perms::all);
  fs::remove(host);
  {
    std::ofstream program(host);
    program << "#!/bin/sh\nid -u > '" << (seen / "uid.tmp").string() << "' && mv '" << (seen / "uid.tmp").string()
            << "' '" << (seen / "uid").string() << "'\n";
  }
  ::chmod(host.c_str(), 0755);
  reopen_host_in_sessions(install_dir, sessions, owner_sid, nullptr);
  quelby::testing::eventually([&] { return fs::exists(seen / "uid"); });
  std::ifstream told(seen / "uid");
  std::string uid;
  told >> uid;
  EXPECT_EQ(uid, std::to_string(owner));

  for (auto* process : {&*other, &*owners_desktop}) {
    (void)process->kill();
    (void)process->wait();
  }
}

}  // namespace
}  // namespace quelby::update
