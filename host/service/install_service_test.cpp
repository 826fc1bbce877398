// `--install-service` on a failing disk and after killed runs: the built program, started with the
// file-fault preload, against a machine root with the fake daemon.
#include "host/service/install_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "host/clients/daemon.hpp"
#include "host/service/daemon_release.hpp"
#include "host/service/service_for_tests.hpp"
#include "platform/service_manager.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/scoped_umask.hpp"

namespace quelby::service::test {
namespace {

using ::testing::HasSubstr;

class InstallServiceFaultTest : public InstalledHostTest {
 protected:
  fs::path daemon_root() const { return paths_.install_dir / "daemon"; }

  std::set<std::string> releases() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(daemon_root() / "releases", ec))
      names.insert(entry.path().filename().string());
    return names;
  }

  std::optional<std::string> pointer(std::string_view name) const {
    auto read = read_release_pointer(daemon_root(), name);
    return read ? *read : std::nullopt;
  }

  bool service_running() {
    auto manager = platform::ServiceManager::connect();
    if (!manager) return false;
    auto service = manager->open_service(host_service_name, platform::service_access::query_status);
    if (!service) return false;
    auto status = service->query_status();
    return status && status->current_state == platform::ServiceState::running;
  }

  platform::EnvironmentList preloaded(const std::vector<std::pair<std::string, std::string>>& armed) const {
    platform::EnvironmentList env;
    for (auto& pair : testing::preload_environment(QUELBY_FILE_FAULTS_PRELOAD)) env.push_back(pair);
    for (const auto& entry : armed) env.push_back(entry);
    return env;
  }

  // The service table names its entries by the service's name in lower case.
  static std::string service_key() {
    std::string key(host_service_name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
  }

  // The file steps an upgrade makes in the daemon folder and the service's own entry.
  std::string step_text() const {
    return daemon_root().string() + "|" + (platform::service_table_dir() / service_key()).string();
  }
};

std::pair<std::string, std::string> split_entry(const std::string& entry) {
  auto eq = entry.find('=');
  return {entry.substr(0, eq), entry.substr(eq + 1)};
}

// An upgrade on a disk that fills up at each of its file steps in turn. A failure before the
// service stops leaves it running; one after puts the earlier release back and starts it again.
// Either way the error names the disk's own cause, the service runs, nothing is left behind, and
// the next upgrade with space back succeeds.
// The walk is cut into slices, each taking every fourth step, so that the test runner runs them side
// by side; together they walk every step.
constexpr int kUpgradeWalkSlices = 4;

class InstallServiceFillingDiskTest : public InstallServiceFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(InstallServiceFillingDiskTest, AnUpgradeOnAFillingDiskLeavesAReleaseRunningAtEveryStep) {
  const int slice = GetParam();
  auto first = run_mode({"--install-service"});
  ASSERT_EQ(first.exit_code, 0) << first.standard_output;
  const std::string earlier = pointer("current").value_or("");
  ASSERT_FALSE(earlier.empty());
  const fs::path step_log = root() / "steps.log";
  auto counted = run_mode({"--install-service"},
                          preloaded({split_entry(quelby::testing::file_fault_environment({.nth = 0, .text = step_text()})),
                                     {quelby::testing::file_step_log_env, step_log.string()}}));
  ASSERT_EQ(counted.exit_code, 0) << counted.standard_output;
  const auto steps = quelby::testing::read_file_step_log(step_log.string());
  ASSERT_GE(steps.size(), 20u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));

  // Every step but the copies into the new release's folder, which all end the same way before
  // the service stops: of those every tenth.
  const std::string building = (daemon_root() / "releases").string();
  std::size_t building_seen = 0;
  std::size_t walked = 0;
  std::size_t chosen = 0;
  quelby::testing::FileFaultWalk walk;
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    if (steps[n - 1].path.starts_with(building) && building_seen++ % 10 != 0) continue;
    if (static_cast<int>(chosen++ % kUpgradeWalkSlices) != slice) continue;
    ++walked;
    SCOPED_TRACE("step " + std::to_string(n) + " of " + std::to_string(steps.size()) + ": " +
                 quelby::testing::describe(steps[n - 1]));
    const std::string before = pointer("current").value_or("");
    quelby::testing::ChildFileFault fault({.nth = static_cast<int>(n), .text = step_text(), .sticky = true}, walk);
    auto failed = run_mode({"--install-service"}, preloaded({split_entry(fault.environment())}));
    if (failed.exit_code != 0) {
      EXPECT_EQ(failed.exit_code, 1);
      EXPECT_THAT(failed.standard_output, HasSubstr("install failed: "));
      EXPECT_THAT(failed.standard_output, HasSubstr("There is not enough space on the disk."));
      // Past the stop, the earlier release runs again and the error says so.
      if (failed.standard_output.find("rolled back to the previous release") != std::string::npos) {
        EXPECT_THAT(failed.standard_output, HasSubstr("; the earlier release " + before + " runs again"));
      } else if (failed.standard_output.find("couldn't put the earlier release back") != std::string::npos) {
        // The pointers could not be written back: it says so and names what the service runs.
        EXPECT_THAT(failed.standard_output, HasSubstr("; the earlier release could not be put back ("));
        EXPECT_THAT(failed.standard_output, HasSubstr("); the service runs " + pointer("current").value_or("?")));
      }
    }
    EXPECT_TRUE(service_running()) << failed.standard_output;
    EXPECT_TRUE(clients::daemon_healthy_blocking()) << failed.standard_output;
    const auto current = pointer("current");
    ASSERT_TRUE(current) << failed.standard_output;
    EXPECT_TRUE(fs::is_regular_file(release_python_path(new_release_dir(daemon_root(), *current))));
    EXPECT_EQ(quelby::testing::temporaries_left(daemon_root().string()), std::vector<std::string>{});

    auto again = run_mode({"--install-service"});
    ASSERT_EQ(again.exit_code, 0) << again.standard_output;
    EXPECT_LE(releases().size(), 2u);
  }
  RecordProperty("file_steps_walked", static_cast<int>(walked));
  EXPECT_GT(walked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Slices, InstallServiceFillingDiskTest, ::testing::Range(0, kUpgradeWalkSlices),
                         [](const ::testing::TestParamInfo<int>& info) { return "of4_" + std::to_string(info.param); });

// The steps after the stop on a full disk, one by one: the earlier release is current again and
// runs, and the error says what failed and that it runs.
TEST_F(InstallServiceFaultTest, AFailureAfterTheStopStartsTheEarlierReleaseAgain) {
  ASSERT_EQ(run_mode({"--install-service"}).exit_code, 0);
  const std::string earlier = pointer("current").value_or("");
  // The service's own entry: every write of it fails from the first on, as "reconfigure" does.
  const std::string entry = (platform::service_table_dir() / (service_key() + ".json")).string();
  quelby::testing::ChildFileFault fault({.nth = 1, .text = entry, .sticky = true});
  auto failed = run_mode({"--install-service"}, preloaded({split_entry(fault.environment())}));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.standard_output, HasSubstr("install failed: reconfigure the service: There is not enough space "
                                                "on the disk. (os error 112); the earlier release " +
                                                earlier + " runs again"));
  EXPECT_THAT(failed.standard_output, HasSubstr("the previous release is running"));
  EXPECT_EQ(pointer("current"), earlier);
  EXPECT_FALSE(pointer("trial"));
  EXPECT_TRUE(service_running());
  EXPECT_TRUE(clients::daemon_healthy_blocking());
  EXPECT_EQ(releases(), std::set<std::string>{earlier});
}

// An upgrade whose daemon answered but whose trial pointer cannot be removed still ends installed,
// and says so: the release that answered is not yet the one to go back to.
TEST_F(InstallServiceFaultTest, ATrialPointerThatCannotBeRemovedIsSaid) {
  ASSERT_EQ(run_mode({"--install-service"}).exit_code, 0);
  quelby::testing::ChildFileFault fault(
      {.nth = 1, .text = "daemon/trial$", .error = EIO, .sticky = true, .removals = true});
  auto upgraded = run_mode({"--install-service"}, preloaded({split_entry(fault.environment())}));
  EXPECT_EQ(upgraded.exit_code, 0) << upgraded.standard_output;
  EXPECT_THAT(upgraded.standard_output, HasSubstr("couldn't note the release " + pointer("current").value_or("?") +
                                                  " as answered: remove "));
  EXPECT_TRUE(pointer("trial"));
  // The next upgrade, with the disk well again, leaves no trial pointer behind.
  auto again = run_mode({"--install-service"});
  ASSERT_EQ(again.exit_code, 0) << again.standard_output;
  EXPECT_FALSE(pointer("trial"));
}

// A build that fails and whose release cannot be removed (a file of it held open, or a failing
// disk) strands nothing: the release goes aside whole, or stays whole under its name and is said,
// the earlier release keeps running, and the next installation removes what was left.
TEST_F(InstallServiceFaultTest, AFailedBuildWhoseReleaseCannotBeRemovedStrandsNothing) {
  ASSERT_EQ(run_mode({"--install-service"}).exit_code, 0);
  struct Case {
    const char* name;
    bool held_open;
    const char* said;
  };
  const Case cases[] = {
      {"a failing disk", false, "install failed: remove "},
      {"a file held open", true, "couldn't remove the new release: remove "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = pointer("current");
    // Every removal in the releases folder fails: the build's own (the empty folder venv made),
    // then its release's.
    quelby::testing::ChildFileFault fault({.nth = 1,
                                           .text = (daemon_root() / "releases").string() + "/",
                                           .error = EIO,
                                           .sticky = true,
                                           .removals = true,
                                           .held_open = c.held_open});
    auto failed = run_mode({"--install-service"}, preloaded({split_entry(fault.environment())}));
    EXPECT_EQ(failed.exit_code, 1) << failed.standard_output;
    EXPECT_THAT(failed.standard_output, HasSubstr("install failed: "));
    EXPECT_THAT(failed.standard_output, HasSubstr(c.said));
    EXPECT_EQ(pointer("current"), before);
    EXPECT_FALSE(pointer("trial"));
    EXPECT_TRUE(service_running());
    EXPECT_EQ(quelby::testing::temporaries_left(daemon_root().string()), std::vector<std::string>{});

    auto again = run_mode({"--install-service"});
    ASSERT_EQ(again.exit_code, 0) << again.standard_output;
    EXPECT_THAT(again.standard_output, HasSubstr("removed stale release "));
    EXPECT_EQ(releases().size(), 2u);
    for (const auto& name : releases()) EXPECT_FALSE(name.ends_with(".removing")) << name;
  }
}

// A full disk while the release is built is told as such, not as an input/output error.
TEST_F(InstallServiceFaultTest, AFullDiskWhileCopyingSaysSo) {
  quelby::testing::ChildFileFault fault({.nth = 1, .text = "python/python.exe", .sticky = true});
  auto failed = run_mode({"--install-service"}, preloaded({split_entry(fault.environment())}));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.standard_output,
              HasSubstr("install failed: copy the bundled Python: There is not enough space on the disk. (os error 112)"));
  EXPECT_TRUE(releases().empty());
}

// Installations killed at their steps leave releases no pointer names; the next installation
// removes them first, so they never pile up.
TEST_F(InstallServiceFaultTest, ReleasesOfKilledInstallsGoAtTheNextInstall) {
  ASSERT_EQ(run_mode({"--install-service"}).exit_code, 0);
  // Killed after the build (at the trial pointer) and after the switch (at the current pointer).
  for (const std::string killed_at : {"daemon/trial", "daemon/current", "daemon/trial", "daemon/current"}) {
    SCOPED_TRACE(killed_at);
    const quelby::testing::ChildKillFault kill(1, killed_at);
    auto killed = run_mode({"--install-service"}, preloaded(kill.environment()));
    EXPECT_NE(killed.exit_code, 0);
    EXPECT_LE(releases().size(), 3u) << killed.standard_output;
  }
  auto again = run_mode({"--install-service"});
  ASSERT_EQ(again.exit_code, 0) << again.standard_output;
  EXPECT_THAT(again.standard_output, HasSubstr("removed stale release "));
  EXPECT_EQ(releases().size(), 2u);
}

// An upgrade on a disk that cannot read the release pointers: a pointer that is there but cannot be
// read is never taken for one that is not, which would lose the running release as the one to go
// back to. The upgrade stops before the service does, says why, and the earlier release runs on.
TEST_F(InstallServiceFaultTest, AnUpgradeThatCannotReadTheReleasePointersKeepsTheEarlierRelease) {
  ASSERT_EQ(run_mode({"--install-service"}).exit_code, 0);
  const std::string earlier = pointer("current").value_or("");
  ASSERT_FALSE(earlier.empty());
  quelby::testing::ChildFileFault fault(
      {.nth = 1, .text = "daemon/current", .error = EIO, .sticky = true, .reads = true});
  auto failed = run_mode({"--install-service"}, preloaded({split_entry(fault.environment())}));
  EXPECT_EQ(pointer("current"), earlier) << failed.standard_output;
  if (failed.exit_code == 0) {
    EXPECT_EQ(pointer("previous"), earlier) << failed.standard_output;
  } else {
    EXPECT_THAT(failed.standard_output, HasSubstr("install failed: "));
    EXPECT_THAT(failed.standard_output, HasSubstr("Input/output error"));
  }
  EXPECT_TRUE(service_running()) << failed.standard_output;
  EXPECT_TRUE(clients::daemon_healthy_blocking()) << failed.standard_output;

  auto again = run_mode({"--install-service"});
  ASSERT_EQ(again.exit_code, 0) << again.standard_output;
  EXPECT_EQ(pointer("previous"), earlier) << again.standard_output;
}

// Two installations at once take turns on the install lock: both succeed, and neither removes
// the release the other builds.
TEST_F(InstallServiceFaultTest, TwoInstallsAtOnceTakeTurns) {
  ASSERT_EQ(run_mode({"--install-service"}).exit_code, 0);
  RunResult first, second;
  std::thread other([&] { first = run_mode({"--install-service"}); });
  second = run_mode({"--install-service"});
  other.join();
  EXPECT_EQ(first.exit_code, 0) << first.standard_output;
  EXPECT_EQ(second.exit_code, 0) << second.standard_output;
  EXPECT_EQ(releases().size(), 2u);
  EXPECT_TRUE(service_running());
  EXPECT_TRUE(clients::daemon_healthy_blocking());
}

// The service runs what the installation puts in the daemon folder as the system: whatever umask
// the installer was started under, no folder or file there is one another account may write to
// (a release folder renamed away and replaced, or a pointer rewritten, would run as the system).
TEST_F(InstallServiceFaultTest, AnInstallUnderAnOpenUmaskLeavesNothingOthersMayWrite) {
  {
    const quelby::testing::ScopedUmask open_umask(0);
    auto installed = run_mode({"--install-service"});
    ASSERT_EQ(installed.exit_code, 0) << installed.standard_output;
  }
  std::vector<fs::path> open;
  auto judge = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      open.push_back(path);
  };
  judge(daemon_root());
  for (auto it = fs::recursive_directory_iterator(daemon_root()); it != fs::recursive_directory_iterator(); ++it)
    judge(it->path());
  EXPECT_EQ(open, std::vector<fs::path>{});
}

}  // namespace
}  // namespace quelby::service::test
