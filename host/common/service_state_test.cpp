#include "host/common/service_state.hpp"

#include <gtest/gtest.h>

#include "platform/service_manager.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::common {
namespace {

ServiceStatusSnapshot snapshot(std::string_view state, std::uint32_t kind = 0, std::uint32_t exit_code = 0,
                               std::uint32_t win32 = 0) {
  ServiceStatusSnapshot s;
  s.state = state;
  s.exit_kind = kind;
  s.exit_code = exit_code;
  s.win32_exit_code = win32;
  return s;
}

TEST(ServiceState, ClassificationTable) {
  struct Case {
    std::optional<ServiceStatusSnapshot> snapshot;
    std::string_view code;
  };
  const std::vector<Case> cases{
      {std::nullopt, "service_not_loaded"},
      {snapshot("paused"), "service_paused"},
      {snapshot("pause_pending"), "service_paused"},
      {snapshot("running"), "service_unresponsive"},
      {snapshot("stop_pending"), "service_stopping"},
      {snapshot("start_pending"), "service_starting"},
      {snapshot("continue_pending"), "service_starting"},
      {snapshot("stopped", 1, 231, 1066), "another_instance"},
      {snapshot("stopped", 0, 231, 231), "service_crashed"},
      {snapshot("stopped", 0, 1077, 1077), "service_never_started"},
      {snapshot("stopped", 1, 5, 1066), "service_crashed"},
      {snapshot("stopped", 0, 1067, 1067), "service_crashed"},
      {snapshot("stopped"), "service_stopped"},
      {snapshot("sideways"), "service_unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_service_state(c.snapshot), c.code) << (c.snapshot ? c.snapshot->state : "absent");
  }
}

TEST(ServiceState, StateWordsAndDescriptions) {
  EXPECT_EQ(service_state_word(1), "stopped");
  EXPECT_EQ(service_state_word(5), "continue_pending");
  EXPECT_EQ(service_state_word(7), "paused");
  EXPECT_FALSE(service_state_word(0));
  EXPECT_FALSE(service_state_word(8));

  ServiceStatusSnapshot running = snapshot("running");
  running.has_process_id = true;
  running.process_id = 4242;
  EXPECT_EQ(describe_service_exit(running), "running (pid 4242)");
  EXPECT_EQ(describe_service_exit(snapshot("stopped", 1, 231, 1066)), "stopped (exit 1066, service exit 231)");
  EXPECT_EQ(describe_service_exit(snapshot("stopped")), "stopped");
  EXPECT_EQ(describe_service_exit(snapshot("stopped", 0, 1067, 1067)), "stopped (exit 1067)");
}

TEST(ServiceState, SnapshotsFromTheManagersStatus) {
  ServiceStatusSnapshot specific = snapshot_from_status({1, 1066, 231, 0});
  EXPECT_EQ(specific.exit_kind, ServiceStatusSnapshot::exit_kind_service_specific);
  EXPECT_EQ(specific.exit_code, 231u);
  EXPECT_EQ(classify_service_state(specific), "another_instance");
  EXPECT_EQ(describe_service_exit(specific), "stopped (exit 1066, service exit 231)");
  ServiceStatusSnapshot running = snapshot_from_status({4, 0, 0, 4242});
  EXPECT_EQ(describe_service_exit(running), "running (pid 4242)");
  EXPECT_FALSE(snapshot_from_status({3, 0, 0, 4242}).has_process_id);
  EXPECT_EQ(classify_service_state(snapshot_from_status({9, 0, 0, 0})), "service_unknown");
  EXPECT_TRUE(sddl_to_security_descriptor("D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
  EXPECT_FALSE(sddl_to_security_descriptor("D:P(bogus)"));
}

TEST(ServiceState, LogLineAndLogsFolder) {
  EXPECT_EQ(service_log_line(0, "started"), "1970-01-01T00:00:00Z started\n");
  EXPECT_EQ(service_log_line(1797499884, "install failed: x"), "2026-12-17T09:31:24Z install failed: x\n");
  // Outside text in a message cannot start a line of its own, nor make one without end.
  EXPECT_EQ(service_log_line(0, "the request for 1.0\n1970-01-01T00:00:00Z the update to 9.9.9 was installed"),
            "1970-01-01T00:00:00Z the request for 1.0\\n1970-01-01T00:00:00Z the update to 9.9.9 was installed\n");
  EXPECT_EQ(service_log_line(0, std::string(service_log_message_cap + 10, 'v')),
            "1970-01-01T00:00:00Z " + std::string(service_log_message_cap, 'v') + "...(10 more bytes)\n");
  EXPECT_EQ(host_service_logs_dir(std::filesystem::path("/srv/state")), std::filesystem::path("/srv/state/logs"));
  EXPECT_FALSE(host_service_logs_dir(std::nullopt));
}

TEST(LaunchctlPrint, ReadsOnlyTheJobsOwnProperties) {
  std::string output =
      "gui/501/com.example.daemon = {\r\n"
      "\tactive count = 1\n"
      "\tstate = running\n"
      "\truns = +3\n"
      "\t\tpid = 77\n"
      "\t pid = 78\n"
      "\tpid = 4242\n"
      "\tlast exit code = 78: EX_CONFIG\n"
      "\t\n"
      "\tno separator here\n"
      "}\n";
  LaunchdJobState job = parse_launchctl_print(output);
  EXPECT_EQ(job.state, "running");
  EXPECT_EQ(job.runs, 3u);
  EXPECT_EQ(job.pid, 4242u);
  EXPECT_EQ(job.last_exit_code, 78);

  LaunchdJobState never = parse_launchctl_print("\truns = 0\n\tlast exit code = (never exited)\n\tpid = -1\n");
  EXPECT_EQ(never.runs, 0u);
  EXPECT_FALSE(never.last_exit_code);
  EXPECT_FALSE(never.pid);

  // A later line replaces an earlier value, also with nothing.
  LaunchdJobState replaced = parse_launchctl_print("\tpid = 5\n\tpid = x\n\tlast exit code = -9\n");
  EXPECT_FALSE(replaced.pid);
  EXPECT_EQ(replaced.last_exit_code, -9);
  EXPECT_FALSE(parse_launchctl_print("\truns = 99999999999999999999999\n").runs);
}

TEST(DaemonFailure, ClassificationOrder) {
  LaunchdJobState never;
  never.runs = 0;
  LaunchdJobState spawn_failed;
  spawn_failed.runs = 1;
  spawn_failed.last_exit_code = 78;
  LaunchdJobState running;
  running.runs = 1;
  running.state = "running";
  LaunchdJobState exited;
  exited.runs = 2;
  exited.last_exit_code = 1;

  auto facts = [](std::optional<LaunchdJobState> job, std::string log = {}) {
    DaemonStartFacts f;
    f.launchd_job = std::move(job);
    f.log_text = std::move(log);
    return f;
  };
  struct Case {
    DaemonStartFacts facts;
    std::string_view code;
  };
  std::vector<Case> cases;
  {
    auto f = facts(running);
    f.api_error = true;
    f.lock_port_taken = true;
    cases.push_back({f, "service_api_error"});
  }
  {
    auto f = facts(running);
    f.lock_port_taken = true;
    cases.push_back({f, "another_instance"});
  }
  cases.push_back({facts(exited, "another instance is already running\nTraceback"), "another_instance"});
  cases.push_back({facts(exited, "x [quelby:not_enrolled] y"), "not_enrolled"});
  cases.push_back({facts(exited, "missing host_id/api_key/coordinator_url"), "not_enrolled"});
  cases.push_back({facts(exited, "platform mode can't start"), "platform_refused"});
  cases.push_back({facts(exited, "quelby-service-launcher: denied"), "launcher_refused"});
  {
    auto f = facts(running);
    f.background_permission = BackgroundPermission::refused;
    cases.push_back({f, "background_not_allowed"});
  }
  cases.push_back({facts(std::nullopt), "service_not_loaded"});
  {
    auto f = facts(spawn_failed);
    f.log_path_unwritable = true;
    f.program_missing = true;
    cases.push_back({f, "log_path_unwritable"});
    f.log_path_unwritable = false;
    cases.push_back({f, "service_program_missing"});
    f.program_missing = false;
    cases.push_back({f, "service_spawn_failed"});
  }
  cases.push_back({facts(never), "service_never_started"});
  cases.push_back({facts(running), "service_unresponsive"});
  cases.push_back({facts(exited), "service_crashed"});
  cases.push_back({facts(LaunchdJobState{}, "Traceback (most recent call last)"), "service_crashed"});
  cases.push_back({facts(LaunchdJobState{}), "service_unknown"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(classify_daemon_failure(cases[i].facts), cases[i].code) << "case " << i;
  }
}

TEST(DaemonFailure, LogTags) {
  std::string disk_log = "OSError: [Errno 28] No space left on device";
  EXPECT_EQ(classify_daemon_log("service_crashed", disk_log), "[daemon_start:service_crashed] [host_error:disk_full]");
  EXPECT_EQ(classify_daemon_log("service_not_loaded", disk_log), "[daemon_start:service_not_loaded]");
  EXPECT_EQ(classify_daemon_log("service_unknown", "ModuleNotFoundError: No module named 'x'"),
            "[daemon_start:service_unknown] [host_error:runtime_mismatch]");
  EXPECT_EQ(classify_daemon_log("service_api_error", "[QUELBY:DISK_FULL]"),
            "[daemon_start:service_api_error] [host_error:disk_full]");
  EXPECT_EQ(classify_daemon_log("service_unresponsive", "all fine"), "[daemon_start:service_unresponsive]");
  EXPECT_TRUE(has_failure_marker("x [quelby:not_enrolled]", "not_enrolled"));
  EXPECT_FALSE(has_failure_marker("x [Quelby:not_enrolled]", "not_enrolled"));
}

}  // namespace
}  // namespace quelby::common

namespace quelby::common {
namespace {

class QueryServiceStatusTest : public quelby::testing::MachineRootTest {};

TEST_F(QueryServiceStatusTest, MissingServiceIsNoneAndARegisteredOneIsStopped) {
  auto manager = platform::ServiceManager::connect(platform::manager_access::all);
  ASSERT_TRUE(manager);
  platform::ServiceConfig config;
  config.name = "QuelbyQueried";
  config.command_line = "/bin/true";
  ASSERT_TRUE(manager->create_service(config, platform::service_access::all));
  auto asked = ask_service_status("QuelbyQueried");
  ASSERT_TRUE(asked && *asked);
  EXPECT_EQ((*asked)->state, "stopped");
  EXPECT_FALSE((*asked)->has_process_id);
  auto missing = ask_service_status("QuelbyNoSuchService");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A service whose entry cannot be read is no service missing: the answer is the failure.
TEST_F(QueryServiceStatusTest, AnEntryThatCannotBeReadIsNoAnswer) {
  ASSERT_TRUE(platform::ServiceManager::connect(platform::manager_access::all));
  std::filesystem::create_directories(platform::service_table_dir() / "quelbyunread.json");
  auto asked = ask_service_status("QuelbyUnread");
  EXPECT_FALSE(asked) << "a service whose entry could not be read was answered "
                      << (asked && *asked ? std::string((*asked)->state) : std::string("not installed"));
}

}  // namespace
}  // namespace quelby::common
