#include "host/service/macos_host_service.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/common/launch_agent.hpp"
#include "host/common/setup_report.hpp"
#include "platform/clock.hpp"
#include "host/service/launchctl_stand_in_for_tests.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/held_port.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::service {
namespace {
namespace fs = std::filesystem;
using test::read_text;
using test::write_script;
using test::write_text;

// A daemon source with its property-list template, fake uv and launchctl programs, and a home
// folder, all in the test's own machine root.
class DaemonInstall : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    const fs::path bin = root() / "bin";
    const std::string b = bin.string();
    source_ = root() / "source";
    home_ = root() / "home & co";
    fs::create_directories(home_);
    write_text(source_ / "resources" / (std::string(common::host_daemon_launchd_label) + ".plist"),
               "<plist><string>__PYTHON__</string><string>__HOME__</string></plist>");
    write_script(bin / "uv",
                 "#!/bin/sh\n"
                 "echo \"$*\" >> '" + b + "/uv-calls'\n"
                 "if [ \"$1\" = venv ]; then mkdir -p \"$5/bin\"; "
                 "printf '#!/bin/sh\\nexit $(cat \"" + b + "/preflight\" 2>/dev/null || echo 0)\\n' > \"$5/bin/python\"; "
                 "chmod +x \"$5/bin/python\"; fi\n"
                 "exit 0\n");
    test::write_launchctl_stand_in(bin);
    bin_ = bin;
    tools_.home = home_;
    tools_.domain = "gui/501";
    tools_.uv_places = {bin / "uv"};
    tools_.xcode_select = "/bin/true";
    tools_.system_launchd_log = root() / "launchd.log";
    tools_.unix_millis = [] { return std::uint64_t{1700000000123}; };
    tools_.launchd.launchctl = bin / "launchctl";
    tools_.launchd.clock = &clock_;
    tools_.launchd.daemon_healthy = [this] { return healthy_; };
    tools_.store_report = [this](const common::SetupReport& r) { reports_.push_back(r); };
    tools_.clear_report = [this] { ++cleared_; };
    tools_.lock_port_taken = [] { return false; };
    // The bootout's print finds no job, the bootstrap's print finds it loaded.
    write_text(bin / "print", "1\n0\n");
  }

  fs::path release() const { return home_ / ".k2k" / "daemon-releases" / "abc-1700000000123"; }
  fs::path plist() const { return common::daemon_plist_path_in(home_); }

  fs::path source_, home_, bin_;
  platform::ManualClock clock_;
  DaemonInstallTools tools_;
  bool healthy_ = true;
  std::vector<common::SetupReport> reports_;
  int cleared_ = 0;
};

TEST_F(DaemonInstall, AHealthyDaemonNeedsNoWork) {
  int flagged_cleared = 0;
  tools_.clear_flagged_report = [&] { ++flagged_cleared; };
  EXPECT_EQ(install_daemon_release(tools_, source_, "abc", false).value(), "daemon already running");
  EXPECT_EQ(flagged_cleared, 1);
  EXPECT_FALSE(fs::exists(home_ / ".k2k" / "daemon-releases"));
}

TEST_F(DaemonInstall, ReportsGoToTheProcessSlot) {
  DaemonInstallTools tools = tools_;
  const DaemonInstallTools defaults;
  tools.store_report = defaults.store_report;
  tools.clear_report = defaults.clear_report;
  tools.clear_flagged_report = defaults.clear_flagged_report;
  common::clear_setup_report();

  // This system's activation fails: a flagged report is kept, and a healthy daemon clears it.
  ASSERT_FALSE(install_daemon_release(tools, source_, "abc", true));
  auto stored = common::most_recent_setup_report();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->code, "service_activation_failed");
  EXPECT_TRUE(stored->flag);
  EXPECT_GT(stored->time, 0u);
  EXPECT_EQ(install_daemon_release(tools, source_, "abc", false).value(), "daemon already running");
  EXPECT_FALSE(common::most_recent_setup_report());

  // A report without the flag stays when the daemon is found running.
  fs::remove(source_ / "resources" / (std::string(common::host_daemon_launchd_label) + ".plist"));
  tools.unix_millis = [] { return std::uint64_t{1700000000456}; };
  ASSERT_FALSE(install_daemon_release(tools, source_, "abc", true));
  stored = common::most_recent_setup_report();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->code, "service_plist_missing");
  EXPECT_FALSE(stored->flag);
  EXPECT_EQ(install_daemon_release(tools, source_, "abc", false).value(), "daemon already running");
  EXPECT_TRUE(common::most_recent_setup_report());
  common::clear_setup_report();
}

TEST_F(DaemonInstall, InstallsStartsAndActivatesTheRelease) {
  fs::path activated;
  tools_.activate = [&](const fs::path& r) -> std::expected<void, std::string> {
    activated = r;
    return {};
  };
  auto done = install_daemon_release(tools_, source_, "abc", true);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(activated, release());
  EXPECT_FALSE(fs::exists(release() / ".installing"));
  EXPECT_EQ(cleared_, 1);
  EXPECT_TRUE(reports_.empty());
  // Inserted paths are escaped so the "&" in the home folder cannot break the property list.
  const std::string written = read_text(plist());
  EXPECT_NE(written.find("home &amp; co"), std::string::npos) << written;
  EXPECT_EQ(read_text(bin_ / "calls"),
            "bootout gui/501/" + std::string(common::host_daemon_launchd_label) + "\nprint gui/501/" +
                std::string(common::host_daemon_launchd_label) + "\nbootstrap gui/501 " + plist().string() +
                "\nprint gui/501/" + std::string(common::host_daemon_launchd_label) + "\n");
  const std::string uv_calls = read_text(bin_ / "uv-calls");
  EXPECT_TRUE(uv_calls.starts_with("venv --managed-python --python 3.12.11 " + (release() / ".venv").string()));
  EXPECT_NE(uv_calls.find("pip install --python " + (release() / ".venv/bin/python").string() + " -e " +
                          release().string() + " --no-deps"),
            std::string::npos);
}

TEST_F(DaemonInstall, EarlyFailuresLeaveTheReleaseBehind) {
  // The default activation is the fixed answer of this system: a flagged report and the error.
  auto windows = install_daemon_release(tools_, source_, "abc", true);
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().text, "activate daemon release: " + std::string(windows_release_activation));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].code, "service_activation_failed");
  EXPECT_TRUE(reports_[0].flag);

  // A runtime that does not start keeps the marker and is tagged.
  write_text(bin_ / "preflight", "4");
  tools_.unix_millis = [] { return std::uint64_t{1700000000999}; };
  auto broken = install_daemon_release(tools_, source_, "abc", true);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("verify host service runtime")) << broken.error().text;
  EXPECT_TRUE(broken.error().text.ends_with("[host_error:runtime_mismatch]")) << broken.error().text;
  EXPECT_TRUE(fs::exists(home_ / ".k2k" / "daemon-releases" / "abc-1700000000999" / ".installing"));

  // No uv and a fetch script that fails: the coded message.
  tools_.uv_places = {bin_ / "absent-uv"};
  write_script(source_ / "scripts" / "bootstrap-uv.sh", "exit 1\n");
  tools_.bash = "/bin/sh";
  auto no_uv = install_daemon_release(tools_, source_, "abc", true);
  ASSERT_FALSE(no_uv);
  EXPECT_EQ(no_uv.error().code, std::optional<std::string>("native.daemon_install.uv_download_failed"));
}

// A place of uv that could not be looked at is no "no uv there": neither a later place's uv nor a
// download over the one that may stand there is taken; the install says the cause.
TEST_F(DaemonInstall, AUvThatCannotBeLookedAtStopsTheInstallUnfetched) {
  const fs::path held = bin_ / "held" / "uv";
  tools_.uv_places = {held, bin_ / "uv"};
  write_script(source_ / "scripts" / "bootstrap-uv.sh", "touch '" + (bin_ / "fetched").string() + "'\n");
  tools_.bash = "/bin/sh";
  std::expected<std::string, foundation::NativeError> done;
  {
    quelby::testing::FileFaultScope denied(
        {.nth = 1, .text = held.string() + "$", .error = EACCES, .sticky = true, .looks = true});
    done = install_daemon_release(tools_, source_, "abc", true);
  }
  ASSERT_FALSE(done) << *done;
  EXPECT_NE(done.error().text.find("Access is denied."), std::string::npos) << done.error().text;
  EXPECT_FALSE(fs::exists(bin_ / "uv-calls"));
  EXPECT_FALSE(fs::exists(bin_ / "fetched"));
}

TEST_F(DaemonInstall, AFailedStartPutsThePreviousAgentBack) {
  struct Case {
    std::optional<std::string> previous;
    std::string ending;
  };
  for (const Case& c : {Case{std::nullopt, "; the previous service was restored"},
                        Case{std::string("<previous/>"), "; the previous service was restored"}}) {
    test::forget_launchctl_calls(bin_);
    reports_.clear();
    if (c.previous) {
      write_text(plist(), *c.previous);
    } else {
      fs::remove(plist());
    }
    // Forty failed starts (each followed by a print that finds no job), then the rollback's
    // report and the rollback's bootout find no job, and its start loads the old agent.
    std::string forty_failures;
    for (int i = 0; i < 40; ++i) forty_failures += "1\n";
    write_text(bin_ / "bootstrap", forty_failures + "0\n");
    write_text(bin_ / "print", "1\n" + forty_failures + "1\n1\n0\n");
    auto failed = install_daemon_release(tools_, source_, "abc", true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("bootstrap daemon failed: bootstrap error 40\n [daemon_start:service_bootstrap_failed]"))
        << failed.error().text;
    EXPECT_TRUE(failed.error().text.ends_with(c.ending)) << failed.error().text;
    if (c.previous) {
      EXPECT_EQ(read_text(plist()), *c.previous);
    } else {
      EXPECT_FALSE(fs::exists(plist()));
    }
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_[0].code, "service_bootstrap_failed");
  }
}

TEST_F(DaemonInstall, ASilentDaemonIsClassifiedAndRolledBack) {
  healthy_ = false;
  // Unloaded, loaded, then no job for the state question, the report and the rollback's bootout.
  write_text(bin_ / "print", "1\n0\n1\n");
  auto failed = install_daemon_release(tools_, source_, "abc", true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("the host service did not become ready [daemon_start:"))
      << failed.error().text;
  EXPECT_TRUE(failed.error().text.ends_with("(the service did not answer); there was no earlier service to restore"))
      << failed.error().text;
  EXPECT_FALSE(fs::exists(plist()));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].path, release());
}

// Only a bind refused as in use says the lock port is held; a probe with no socket to try with (no
// free descriptor) says nothing of the port, neither held nor free.
TEST(LockPortProbe, APortIsHeldOnlyWhenABindIsRefusedAsInUseAndUnknownWithoutASocket) {
  auto held = quelby::testing::HeldPort::take(::geteuid(), true);
  ASSERT_TRUE(held);
  EXPECT_EQ(std::optional<bool>(port_taken_on_loopback(held->port())), std::optional<bool>(true));
  // Without a free descriptor, in a child of plain calls: 0 held, 1 free, 2 not known.
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(3);
    const std::optional<bool> taken = port_taken_on_loopback(held->port());
    ::_exit(!taken ? 2 : *taken ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "a probe that had no socket answered the port " << (WEXITSTATUS(status) ? "free" : "held");
}

}  // namespace
}  // namespace quelby::service
