// The factory uninstall through the dispatcher: a fake host daemon on the pipe, the coordinator's
// answers and the elevated run through seams, both roads, and the watcher's end of each.
#include <condition_variable>
#include <deque>
#include <thread>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/commands/command_services.hpp"
#include "host/commands/dispatcher.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/recording_app.hpp"
#include "host/records/host_controls.hpp"
#include "host/uninstall/windows_uninstall.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"

namespace quelby::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Result = std::pair<bool, std::string>;
using Outcome = service::ElevatedRunResult;

class UninstallCommandsTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    reset_flags();
    auto started = testing::PipeDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    daemon->set_handler([this](const testing::RecordedRequest& request) { return answer(request); });
    auto& u = services.uninstall_services;
    u.clock = &clock;
    u.plan.installed_copy = [] { return uninstall::InstalledCopy::installed; };
    u.plan.private_network_present = [] { return false; };
    u.plan.policy_allows_uninstall = [] { return true; };
    u.plan.session_token = [] { return std::optional<std::string>("tok"); };
    u.plan.hosts = [this](const std::string&) {
      return std::expected<std::vector<clients::AccountHost>, std::string>(
          std::vector<clients::AccountHost>{{"h1", {}, false, company ? "workspace" : "person", {}}});
    };
    u.plan.cell_hosting = [] { return std::expected<uninstall::HostingState, foundation::NativeError>(uninstall::HostingState{}); };
    u.cell.hosting_state = u.plan.cell_hosting;
    u.decommission.session_token = [] { return std::optional<std::string>("tok"); };
    u.decommission.send_decommission = [](const std::string&, const std::string&) {
      return std::expected<std::pair<std::uint16_t, std::string>, std::string>(std::pair<std::uint16_t, std::string>{202, "{}"});
    };
    u.decommission.host_detail = [](const std::string&, const std::string&) {
      return std::expected<nlohmann::json, std::string>(json{{"decommission_state", "done"}});
    };
    // The elevated run refuses while the host daemon still names its host (exit code 3).
    u.watcher.launch = [this](pid_t, bool) -> Outcome {
      std::lock_guard lock(mutex);
      if (host_id) return {Outcome::Kind::exited, {}, "/state/logs/factory-uninstall.log", 3};
      return {};
    };
    services.exit_app = [this](int code) {
      std::lock_guard lock(mutex);
      exit_codes.push_back(code);
      changed.notify_all();
    };
  }
  void TearDown() override {
    daemon.reset();
    reset_flags();
    MachineRootTest::TearDown();
  }
  static void reset_flags() {
    common::app_removing().store(false);
    uninstall::stop_waiting().store(false);
    uninstall::removal_finished().store(false);
  }

  std::string answer(const testing::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request.method + " " + request.path);
    if (request.path == "/info") return testing::http_answer(200, host_id ? json{{"host_id", *host_id}}.dump() : "{}");
    if (request.path == "/controls") {
      records::HostControls controls;
      if (request.method == "POST") controls.local_training_enabled = controls.private_inference_enabled = false;
      return testing::http_answer(200, records::host_controls_to_json(controls));
    }
    if (request.path == "/vms") return testing::http_answer(200, "[]");
    if (request.path == "/unenrollment") {
      if (clears_on_unenrollment) host_id.reset();
      return testing::http_answer(200, "{}");
    }
    if (request.path == "/uninstall-request") {
      std::string state = request_states.empty() ? "approved" : request_states.front();
      if (request_states.size() > 1) request_states.pop_front();
      // The daemon relays the coordinator's answer as it came.
      const std::string upstream = json{{"state", state}, {"decommission_state", "done"}}.dump();
      return testing::http_answer(200, json{{"upstream_status", 200}, {"upstream_body", upstream}}.dump());
    }
    return testing::http_answer(404, "{}");
  }

  Result call(const std::string& name, std::string args = "{}") {
    if (!dispatcher) dispatcher = std::make_unique<Dispatcher>(app, command_bodies(services));
    std::mutex done_mutex;
    std::condition_variable done;
    std::optional<Result> got;
    Invocation invocation{name, Payload{std::move(args), false}, "main", [&](bool ok, std::string payload) {
                            std::lock_guard lock(done_mutex);
                            got = Result{ok, std::move(payload)};
                            done.notify_all();
                          }};
    EXPECT_TRUE(dispatcher->invoke_handler(std::move(invocation))) << name;
    std::unique_lock lock(done_mutex);
    done.wait_for(lock, 60s, [&] { return got.has_value(); });
    return got.value_or(Result{false, "<no answer>"});
  }

  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& event : app.events()) {
      if (event.name == "factory-uninstall://progress") out.push_back(json::parse(event.payload).at("stage").get<std::string>());
    }
    return out;
  }

  // Waits (bounded) until the watcher has told its end and, after "removed", closed the program,
  // so no watcher outlives the test.
  std::string final_stage() {
    std::string last = "<none>";
    (void)quelby::testing::eventually([&] {
      auto seen = stages();
      if (seen.empty() || (seen.back() != "failed" && seen.back() != "removed")) return false;
      last = seen.back();
      return true;
    });
    if (last == "removed") {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, quelby::testing::eventually_limit, [&] { return !exit_codes.empty(); });
    }
    return last;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<testing::PipeDaemon> daemon;
  std::optional<std::string> host_id = "h1";
  bool clears_on_unenrollment = true;
  bool company = false;
  std::deque<std::string> request_states;
  std::vector<std::string> requests;
  std::vector<int> exit_codes;
  platform::ManualClock clock;
  CommandServices services;
  common::test::RecordingApp app;
  std::unique_ptr<Dispatcher> dispatcher;
};

constexpr const char* start_args = R"({"confirmation":"Uninstall Quelby Host","resetPrivacyHistory":false})";

TEST_F(UninstallCommandsTest, PreviewShowsThePlan) {
  auto [ok, answer] = call("factory_uninstall_preview");
  ASSERT_TRUE(ok) << answer;
  auto plan = nlohmann::ordered_json::parse(answer);
  EXPECT_EQ(plan.at("ready"), true);
  EXPECT_EQ(plan.at("enrolled"), true);
  EXPECT_EQ(plan.at("confirmationPhrase"), "uninstall quelby host");
  EXPECT_EQ(plan.at("systemRemovalTargets").size(), 8u);
  EXPECT_EQ(plan.at("removalTargets").size(), 5u);
  EXPECT_TRUE(plan.at("uninstallRequest").is_null());
  EXPECT_EQ(plan.begin().key(), "supported");
}

TEST_F(UninstallCommandsTest, PersonalRoadEndsRemovedAndCloses) {
  auto [ok, answer] = call("factory_uninstall_start", start_args);
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(json::parse(answer).at("outcome"), "started");
  EXPECT_EQ(final_stage(), "removed");
  EXPECT_EQ(stages(), (std::vector<std::string>{"stopping_compute", "parking_agents", "removing_components", "removed"}));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return !exit_codes.empty(); }));
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_TRUE(uninstall::removal_finished().load());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "POST /unenrollment"), requests.end());
}

TEST_F(UninstallCommandsTest, CompanyRoadWaitsForTheAdminThenRemoves) {
  company = true;
  // The plan asks once, then the request is sent and followed.
  request_states = {"pending", "pending", "approved"};
  auto [ok, answer] = call("factory_uninstall_start", start_args);
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(final_stage(), "removed");
  EXPECT_EQ(stages(), (std::vector<std::string>{"requesting", "waiting_for_admin", "approved", "stopping_compute",
                                                "removing_components", "removed"}));
  // While the removal runs, the state-changing commands refuse and quitting closes the program.
  auto refused = call("update_host_controls", R"({"controls":{},"expectedControls":{}})");
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("[host_error:removing]"), std::string::npos) << refused.second;
}

TEST_F(UninstallCommandsTest, ADaemonThatKeepsTheHostIdEndsFailed) {
  clears_on_unenrollment = false;
  auto [ok, answer] = call("factory_uninstall_start", start_args);
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(final_stage(), "failed");
  auto last = json::parse(app.events().back().payload).at("detail").get<std::string>();
  EXPECT_TRUE(last.starts_with("This computer is still registered with Quelby")) << last;
  EXPECT_FALSE(common::app_removing().load());
  EXPECT_EQ(call("factory_uninstall_quit"), Result(false, "Quelby Host hasn't started removing itself"));
}

TEST_F(UninstallCommandsTest, StopWaitingAnswersAtOnce) {
  EXPECT_EQ(call("factory_uninstall_stop_waiting"), Result(true, "null"));
  EXPECT_TRUE(uninstall::stop_waiting().load());
}

}  // namespace
}  // namespace quelby::commands
