#include "host/shell/command_dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/commands/dispatcher.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/diagnostics/delivery.hpp"
#include "host/foundation/machine_identity.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/host_controls.hpp"
#include "host/shell/desktop_app.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/recording_shell.hpp"

namespace quelby::shell {
namespace {

using Answer = quelby::testing::RecordingShell::Answer;

class CommandDispatchTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    common::app_removing().store(false);
    // What an earlier test of this process sent or logged is no part of this one's report.
    diagnostics::reset_last_send_for_testing();
    common::reset_setup_log_for_testing();
    shell.set_invoke_handler(command_dispatcher(shell));
  }
  void TearDown() override {
    common::app_removing().store(false);
    MachineRootTest::TearDown();
  }
  std::optional<Answer> invoke(const std::string& command, const std::string& args = "{}") {
    return shell.invoke("main", command, args);
  }
  // An asynchronous command's answer; it comes from a task of the command runtime.
  std::optional<Answer> invoke_async(const std::string& command, const std::string& args) {
    return shell.invoke_and_wait("main", command, args, std::chrono::seconds(60));
  }
  // The setup diagnostics report as the page gets it: the dispatcher decodes the arguments and the
  // report reads this build's sources on the test's machine root.
  std::string diagnostics_report(const std::string& detail) {
    nlohmann::json args{{"step", "install_service"}, {"reason", "timeout"}, {"detail", detail}};
    auto answer = invoke_async("setup_diagnostics_preview", args.dump());
    if (!answer || !answer->ok) return "failed: " + (answer ? answer->payload : std::string("no answer"));
    return nlohmann::json::parse(answer->payload).get<std::string>();
  }
  quelby::testing::RecordingShell shell;
};

bool same(const std::optional<Answer>& got, bool ok, const std::string& payload) {
  return got && got->ok == ok && got->payload == payload;
}

TEST_F(CommandDispatchTest, ShellPartsReachTheCommands) {
  EXPECT_TRUE(same(invoke("nvidia_driver_state"), true, R"({"offer":"none"})"));
  EXPECT_TRUE(same(invoke("HOST_STATUS"), false, "Command HOST_STATUS not found"));
  EXPECT_TRUE(same(invoke("host_status "), false, "Command host_status  not found"));

  request_update_check(shell);
  EXPECT_TRUE(same(invoke("take_pending_update_check"), true, "true"));
  EXPECT_TRUE(same(invoke("take_pending_update_check"), true, "false"));

  EXPECT_TRUE(same(invoke("factory_uninstall_quit"), false, "Quelby Host hasn't started removing itself"));
  EXPECT_EQ(shell.exit_code(), std::nullopt);
  common::app_removing().store(true);
  EXPECT_TRUE(same(invoke("factory_uninstall_quit"), true, "null"));
  EXPECT_EQ(shell.exit_code(), 0);
}

// Arguments the page could send for a parameter: a well-formed value where the page sends one
// (the optional ones left out, as the page often does).
std::optional<nlohmann::json> plausible_argument(const commands::Param& param) {
  using commands::ArgKind;
  static const std::map<std::string_view, std::string> texts = {
      {"action", "start"},           {"agent", "agent-1"},          {"backupId", "cellbackup_" + std::string(32, 'a')},
      {"catalogModelId", "model-1"}, {"code", "ui_error"},          {"confirmation", "keep it"},
      {"disk", "C:"},                {"guestProfile", "profile-1"}, {"lesson", "lesson-1"},
      {"lessonId", "lesson-1"},      {"name", "k2k-agent-1"},       {"pane", "screen"},
      {"provider", "google"},        {"reason", "timeout"},         {"recoveryCode", "QUELBY1-x"},
      {"revision", "1"},             {"run", "run-1"},              {"scope", "off"},
      {"severity", "error"},         {"state", "off"},              {"step", "install_service"},
      {"version", "0.2.557"},        {"wavBase64", ""}};
  switch (param.kind) {
    case ArgKind::text: {
      auto it = texts.find(param.key);
      return nlohmann::json(it != texts.end() ? it->second : std::string("x"));
    }
    case ArgKind::flag: return nlohmann::json(false);
    case ArgKind::text_list: return nlohmann::json::array();
    case ArgKind::text_map: return nlohmann::json::object();
    case ArgKind::host_controls: return records::host_controls_to_value(records::HostControls{});
    case ArgKind::optional_text:
    case ArgKind::optional_flag:
    case ArgKind::optional_small_count:
    case ArgKind::optional_json:
    case ArgKind::app_handle:
    case ArgKind::calling_window: return std::nullopt;
  }
  return std::nullopt;
}

// Every name of the table, called as the page calls it, reaches a body of its own: none is left
// without one.
TEST_F(CommandDispatchTest, EveryCommandReachesABody) {
  for (const commands::CommandRow& row : commands::command_table()) {
    // The sign-in waits for the person to finish in the browser; its body is reached all the same.
    if (row.name == "coordinator_sign_in") continue;
    nlohmann::json args = nlohmann::json::object();
    for (const commands::Param& param : row.params) {
      if (auto value = plausible_argument(param)) args[std::string(param.key)] = *value;
    }
    const std::string name(row.name);
    auto answer = row.mode == commands::Mode::synchronous ? invoke(name, args.dump()) : invoke_async(name, args.dump());
    EXPECT_TRUE(answer) << name << " did not answer";
    if (!answer) continue;
    EXPECT_EQ(answer->payload.find("has no body"), std::string::npos) << name << ": " << answer->payload;
    EXPECT_EQ(answer->payload.find("invalid args"), std::string::npos) << name << ": " << answer->payload;
  }
}

TEST_F(CommandDispatchTest, DiagnosticsReportWithNothingInstalled) {
  const std::string report = diagnostics_report("boom");
  EXPECT_TRUE(report.starts_with("Quelby Host setup diagnostics\n")) << report;
  for (const std::string& fixed : {
           std::string("platform: windows-x86_64\nstep: install_service\nreason: timeout\nhost_id: (not registered)\n"),
           std::string("\n===== Error shown in setup =====\nboom\n"),
           std::string("\n===== Send to Quelby =====\nsigned in to Quelby: no\nlast send: none since the app opened\n"),
           std::string("\n===== Host service (Windows Service Control Manager, now) =====\n"
                       "QuelbyHostDaemon: not installed\nQuelbySorvane: not installed\nservice pipe: absent\n"
                       "if it doesn't answer: service_not_loaded\n"),
           std::string("\n===== Host service log host-service.log =====\n(not present)\n"),
           std::string("\n===== Host app log =====\n(not present)\n")}) {
    EXPECT_NE(report.find(fixed), std::string::npos) << fixed << "\n--- in ---\n" << report;
  }

  // Bad labels and missing arguments are refused before any report is built.
  EXPECT_TRUE(same(invoke_async("setup_diagnostics_preview", R"({"step":"Bad","reason":"timeout","detail":""})"), false,
                   "invalid diagnostics label"));
  EXPECT_TRUE(same(invoke_async("setup_diagnostics_save", "{}"), false,
                   "invalid args `text` for command `setup_diagnostics_save`: "
                   "command setup_diagnostics_save missing required key text"));
}

TEST_F(CommandDispatchTest, DiagnosticsSectionsInOrderWithTheDaemonPipe) {
  auto daemon = quelby::testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  const auto logs = foundation::host_state_dir() / "logs";
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "host-service.log") << "started\n";

  const std::string report = diagnostics_report("boom");
  EXPECT_NE(report.find("service pipe: present\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n===== Host service log host-service.log =====\nstarted\n"), std::string::npos) << report;
  std::size_t previous = 0;
  for (const std::string title :
       {"Error shown in setup", "Send to Quelby", "Host service (Windows Service Control Manager, now)", "GPUs (DXGI)",
        "Setup log", "Host service log host-service.log", "Host service log host-daemon.log",
        "Host service log host-daemon.stderr.log", "Host service log install-service.log",
        "Host service log clear-private-network.log", "Host app log"}) {
    std::size_t at = report.find("\n===== " + title + " =====\n");
    ASSERT_NE(at, std::string::npos) << title << "\n" << report;
    EXPECT_GT(at, previous) << title;
    previous = at;
  }
}

// With no host daemon to offer a release the Cell runtime install fails, records the error and tells
// the interface through the failure event, with the pack's status read back after the attempt.
TEST_F(CommandDispatchTest, CellRuntimeInstallWithoutOfferFailsAndTellsTheInterface) {
  auto answer = invoke_async("install_cell_runtime_pack", "{}");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_FALSE(answer->payload.empty());
  auto events = shell.events();
  auto failed = std::find_if(events.begin(), events.end(),
                             [](const auto& e) { return e.event == "runtime-pack://failed"; });
  ASSERT_NE(failed, events.end());
  auto payload = nlohmann::json::parse(failed->payload);
  ASSERT_TRUE(payload.is_array());
  ASSERT_EQ(payload.size(), 1u);
  EXPECT_EQ(payload[0]["state"], "error");
  EXPECT_EQ(payload[0]["name"], "Workspace hosting software");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.event == "runtime-pack://changed"; }),
            0);
}

// The moves of the Cell reach their own bodies through the dispatcher: each refuses for what is
// missing here (the session, then the recovery copy or this host's enrolment), never as a feature
// this build lacks.
TEST_F(CommandDispatchTest, CellMovesReachTheirBodies) {
  const std::string backup_id = "cellbackup_" + std::string(32, 'a');
  const std::string restore_args =
      nlohmann::json{{"backupId", backup_id}, {"recoveryCode", "QUELBY1-" + std::string(43, 'A')}}.dump();
  EXPECT_TRUE(same(invoke_async("cell_backup_restore_hosted",
                                nlohmann::json{{"backupId", "cellbackup_x"}, {"recoveryCode", "x"}}.dump()),
                   false, "Hosted Cell recovery backup ID is invalid"));
  // A mistyped code is answered for itself, before the session is looked up.
  EXPECT_TRUE(same(invoke_async("cell_backup_restore_hosted",
                                nlohmann::json{{"backupId", backup_id}, {"recoveryCode", "x"}}.dump()),
                   false, "Recovery code must start with QUELBY1-"));

  struct Case {
    std::string command;
    std::string args;
    std::string signed_out;
  };
  const std::vector<Case> cases{
      {"cell_hosting_return_to_managed", "{}", "Sign in before moving your Vizavuru Dizo to Quelby"},
      {"cell_hosting_purge_managed_source", "{}", "Sign in before removing the local Cell copy"},
      {"cell_backup_restore_hosted", restore_args, "Sign in before recovering your Vizavuru Dizo"},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(invoke_async(c.command, c.args), false, c.signed_out)) << c.command;

  ASSERT_TRUE(clients::store_session_token(clients::default_service_url(), "sess_wire"));
  EXPECT_TRUE(same(invoke_async("cell_hosting_purge_managed_source", "{}"), false,
                   "This Host has no Vizavuru Dizo recovery copy"));
  // The host service knows no host id, so the recovery stops at this host's enrolment.
  auto daemon = quelby::testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  EXPECT_TRUE(same(invoke_async("cell_backup_restore_hosted", restore_args), false,
                   "Enroll this Host before choosing it as your Vizavuru Dizo"));
  auto setup = records::setup_state_path();
  ASSERT_TRUE(setup);
  EXPECT_FALSE(std::filesystem::exists(*setup));
}

}  // namespace
}  // namespace quelby::shell
