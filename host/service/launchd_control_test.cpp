#include "host/service/launchd_control.hpp"

#include <gtest/gtest.h>
#include "host/service/launchctl_stand_in_for_tests.hpp"
#include "platform/clock.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::service {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;
using Sleeps = std::vector<platform::Clock::Duration>;

// Each test has its own stand-in launchctl in its machine root.
class LaunchdControl : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    dir_ = root() / "launchd";
    fs::create_directories(dir_);
    tools_.launchctl = test::write_launchctl_stand_in(dir_);
    tools_.clock = &clock_;
  }

  void answers(const std::string& command, const std::string& codes) { write_text(dir_ / command, codes); }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t count(const std::string& command) const {
    std::size_t n = 0;
    for (const auto& line : calls()) n += line.starts_with(command + " ") ? 1 : 0;
    return n;
  }

  fs::path dir_;
  platform::ManualClock clock_;
  LaunchdTools tools_;
};

TEST_F(LaunchdControl, RunCheckedReportsSpawnFailuresAndTheEndOfStandardError) {
  auto missing = run_checked(dir_ / "absent", {}, "copy daemon source");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("copy daemon source: failed to spawn " + (dir_ / "absent").string() + ": "))
      << missing.error();

  // 500 characters of which the last 400 are kept, counted in characters, not bytes.
  test::write_script(dir_ / "noisy", "#!/bin/sh\nprintf 'x%.0s' $(seq 100) >&2\nprintf '\\303\\251%.0s' $(seq 400) >&2\nexit 3\n");
  auto noisy = run_checked(dir_ / "noisy", {}, "create venv");
  ASSERT_FALSE(noisy);
  std::string expected = "create venv failed: ";
  for (int i = 0; i < 400; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(noisy.error(), expected);

  test::write_script(dir_ / "full", "#!/bin/sh\necho 'cp: write error: No space left on device' >&2\nexit 1\n");
  EXPECT_EQ(run_checked(dir_ / "full", {}, "copy").error(),
            "copy failed: cp: write error: No space left on device\n [host_error:disk_full]");

  EXPECT_TRUE(run_checked(tools_.launchctl, {"print", "gui/501/x"}, "print"));
}

TEST_F(LaunchdControl, BootoutWaitsUntilTheJobIsGone) {
  // Only a print that ends with a failure code of its own says the job is gone; one ended by a
  // signal says nothing. Five prints at most here (the real bound is checked below): each is a
  // process.
  struct Case {
    std::string bootout, print;
    bool ok;
    std::size_t prints;
  };
  const std::vector<Case> cases = {
      {"1", "1", true, 1},                       // not loaded: bootout and the first print fail
      {"0", "0\n0\n1", true, 3},                 // unloads after two more prints
      {"0", "0", false, 5},                      // never unloads
      {"0", "signal\n0\nsignal\n1", true, 4},     // prints that were killed are asked again
      {"0", "signal", false, 3},                 // no print answers: three in a row end the wait
      {"0", "0\nsignal\nsignal\n0\nsignal\nsignal", false, 5},  // answers between keep it going
  };
  for (const auto& c : cases) {
    test::forget_launchctl_calls(dir_);
    answers("bootout", c.bootout);
    answers("print", c.print);
    platform::ManualClock clock;
    tools_.clock = &clock;
    tools_.unload_prints = 5;
    auto done = bootout_launch_agent(tools_, "gui/501/com.example.daemon", "bootout daemon");
    const std::string seen = read_text(dir_ / "calls");
    EXPECT_EQ(done.has_value(), c.ok) << c.print << "\n" << seen;
    const bool unanswered = c.print == "signal";
    if (!c.ok && !done) {
      EXPECT_EQ(done.error(), unanswered ? "bootout daemon: launchctl print gave no answer"
                                         : "bootout daemon: launchd job did not finish unloading");
    }
    EXPECT_EQ(count("bootout"), 1u) << seen;
    EXPECT_EQ(count("print"), c.prints) << c.print << "\n" << seen;
    EXPECT_EQ(clock.sleeps(), Sleeps(c.ok || unanswered ? c.prints - 1 : c.prints, 100ms));
  }

  // A launchctl that cannot be started never makes a job count as gone.
  platform::ManualClock clock;
  tools_.clock = &clock;
  tools_.launchctl = dir_ / "absent";
  auto missing = bootout_launch_agent(tools_, "gui/501/com.example.daemon", "bootout daemon");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "bootout daemon: launchctl print gave no answer");
  EXPECT_EQ(clock.sleeps(), Sleeps(2, 100ms));
  EXPECT_EQ(LaunchdTools{}.unload_prints, 850);
}

TEST_F(LaunchdControl, BootstrapRetriesAndWaitsUntilTheJobIsLoaded) {
  struct Case {
    std::string bootstrap, print;
    std::optional<std::string> error;
    std::size_t bootstraps, prints;
    Sleeps sleeps;
  };
  const std::vector<Case> cases = {
      {"0", "1\n1\n0", std::nullopt, 1, 3, {100ms, 100ms}},
      // A print ended by a signal is no answer: the next is asked.
      {"0", "signal\n0", std::nullopt, 1, 2, {100ms}},
      {"0", "signal", "bootstrap daemon: launchctl print gave no answer", 1, 3, {100ms, 100ms}},
      // launchd reported a failure but loaded the job.
      {"1", "0", std::nullopt, 1, 1, {}},
      {"1\n1\n0", "1\n1\n0", std::nullopt, 3, 3, {250ms, 250ms}},
      {"1", "1", "bootstrap daemon failed: bootstrap error 40\n", 40, 40, Sleeps(40, 250ms)},
      {"0", "1", "bootstrap daemon: launchd job did not finish loading", 1, 120, Sleeps(120, 100ms)},
  };
  for (const auto& c : cases) {
    test::forget_launchctl_calls(dir_);
    answers("bootstrap", c.bootstrap);
    answers("print", c.print);
    platform::ManualClock clock;
    tools_.clock = &clock;
    auto done = bootstrap_launch_agent(tools_, "gui/501", dir_ / "agent.plist", "gui/501/label", "bootstrap daemon");
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(count("bootstrap"), c.bootstraps);
    EXPECT_EQ(count("print"), c.prints);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
  }
  auto odd = bootstrap_launch_agent(tools_, "gui/501", dir_ / "bad\xff.plist", "gui/501/label", "bootstrap daemon");
  EXPECT_EQ(odd.error(), "bootstrap daemon: plist path is not valid UTF-8");
}

TEST_F(LaunchdControl, ReadinessWaitTellsASilentDaemonFromAFailingRequest) {
  struct Case {
    int healthy_from;  // attempt index from which the health request answers; -1 never
    bool permissions_fail;
    DaemonReadiness expected;
    std::size_t sleeps;
  };
  const std::vector<Case> cases = {
      {0, false, {true, "", false}, 0},
      {2, false, {true, "", false}, 2},
      {-1, false, {false, "the service did not answer", false}, 5},
      {0, true, {false, "daemon GET /desktop/permissions -> 500", true}, 5},
  };
  for (const auto& c : cases) {
    platform::ManualClock clock;
    tools_.clock = &clock;
    int attempt = 0;
    tools_.daemon_healthy = [&] { return c.healthy_from >= 0 && attempt++ >= c.healthy_from; };
    tools_.desktop_permissions = [&]() -> std::expected<void, std::string> {
      if (c.permissions_fail) return std::unexpected("daemon GET /desktop/permissions -> 500");
      return {};
    };
    EXPECT_EQ(wait_for_daemon_ready(tools_, 5), c.expected);
    EXPECT_EQ(clock.sleeps(), Sleeps(c.sleeps, 500ms));
  }
}

TEST_F(LaunchdControl, ReportsCarryWhatLaunchdSaw) {
  answers("print", "0");
  tools_.background_item = [](const fs::path&) { return std::optional<std::uint8_t>(2); };
  EXPECT_EQ(background_item_state(tools_, dir_ / "agent.plist"), std::optional<std::uint8_t>(2));
  auto report = flagged_launch_agent_report(tools_, "service_activation_failed", "gui/501/label",
                                            dir_ / "agent.plist", "<plist/>", dir_ / "release");
  EXPECT_EQ(report.code, "service_activation_failed");
  EXPECT_EQ(report.path, dir_ / "release");
  EXPECT_EQ(report.output, "<plist/>");
  EXPECT_EQ(report.detail, "state = running\n");
  EXPECT_EQ(report.background_permission, std::optional<std::uint8_t>(2));
  EXPECT_TRUE(report.flag);
  EXPECT_TRUE(report.lines.empty());

  // The default check has no answer on this system; a missing launchctl gives the no-answer text.
  LaunchdTools plain;
  plain.launchctl = dir_ / "absent";
  EXPECT_EQ(background_item_state(plain, dir_ / "agent.plist"), std::nullopt);
  auto unflagged = launch_agent_report(plain, "service_bootout_failed", "gui/501/label", dir_ / "agent.plist", "",
                                       dir_ / "release");
  EXPECT_EQ(unflagged.detail, "(launchctl print did not answer)");
  EXPECT_FALSE(unflagged.flag);
  EXPECT_EQ(unflagged.background_permission, std::nullopt);
}

TEST_F(LaunchdControl, RollbackPutsThePreviousAgentBack) {
  const fs::path plist = dir_ / "agent.plist";
  int intents = 0, cleared = 0;
  tools_.write_restart_intent = [&] { ++intents; };
  tools_.clear_restart_intent = [&] { ++cleared; };
  tools_.daemon_healthy = [] { return true; };

  // No previous agent: the new plist goes, nothing is started.
  write_text(plist, "new");
  answers("print", "1");
  EXPECT_TRUE(rollback_host_service(tools_, std::nullopt, plist, "gui/501", "gui/501/label"));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(count("bootstrap"), 0u);
  EXPECT_EQ(intents, 0);

  // A previous agent is written back, started and answers.
  test::forget_launchctl_calls(dir_);
  answers("print", "1\n0");
  write_text(plist, "new");
  EXPECT_TRUE(rollback_host_service(tools_, "old & <previous>", plist, "gui/501", "gui/501/label"));
  EXPECT_EQ(read_text(plist), "old & <previous>");
  EXPECT_EQ(count("bootstrap"), 1u);
  EXPECT_EQ(intents, 1);

  // The start fails: the restart intent is removed again.
  test::forget_launchctl_calls(dir_);
  answers("print", "1");
  answers("bootstrap", "1");
  auto failed = rollback_host_service(tools_, "old", plist, "gui/501", "gui/501/label");
  EXPECT_EQ(failed.error(), "rollback bootstrap failed: bootstrap error 40\n");
  EXPECT_EQ(cleared, 1);

  // Started but silent through both waits.
  test::forget_launchctl_calls(dir_);
  answers("bootstrap", "0");
  answers("print", "1\n0");
  tools_.daemon_healthy = [] { return false; };
  EXPECT_EQ(rollback_host_service(tools_, "old", plist, "gui/501", "gui/501/label").error(),
            "rollback service did not become ready: the service did not answer");

  // The plist cannot be restored: that error wins over a failed bootout. The bootout's wait to its
  // end is the bootout test's: here the bootout gives up after three prints.
  test::forget_launchctl_calls(dir_);
  answers("print", "0");
  tools_.unload_prints = 3;
  auto restore = rollback_host_service(tools_, "old", dir_ / "missing" / "agent.plist", "gui/501", "gui/501/label");
  ASSERT_FALSE(restore);
  EXPECT_TRUE(restore.error().starts_with("restore previous plist: ")) << restore.error();
  EXPECT_EQ(count("print"), 3u);
}

TEST(LaunchdUv, MissingDeveloperToolsNarrowThePath) {
  EXPECT_EQ(uv_environment("/bin/true"), platform::EnvironmentList{});
  const platform::EnvironmentList narrowed{{"PATH", "/bin:/usr/sbin:/sbin"}};
  EXPECT_EQ(uv_environment("/bin/false"), narrowed);
  EXPECT_EQ(uv_environment("/nonexistent/xcode-select"), narrowed);
}

}  // namespace
}  // namespace quelby::service
