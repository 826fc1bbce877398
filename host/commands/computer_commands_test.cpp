#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/clients/poll_guard.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/commands/command_services.hpp"
#include "host/commands/dispatcher.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/recording_app.hpp"
#include "host/foundation/messages.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"

namespace quelby::commands {
namespace {

using namespace std::chrono_literals;
using Result = std::pair<bool, std::string>;

class ComputerCommandsTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    foundation::set_ui_language("en");
    common::app_removing().store(false);
    clients::reset_poll_state();
    services.service_url = [this] { return coordinator.base_url(); };
  }
  void TearDown() override {
    common::app_removing().store(false);
    MachineRootTest::TearDown();
  }
  Result call(const std::string& name, std::string args = "{}") {
    if (!dispatcher) dispatcher = std::make_unique<Dispatcher>(app, command_bodies(services));
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result> got;
    Invocation invocation{name, Payload{std::move(args), false}, "main", [&](bool ok, std::string payload) {
                            std::lock_guard lock(mutex);
                            got = Result{ok, std::move(payload)};
                            changed.notify_all();
                          }};
    EXPECT_TRUE(dispatcher->invoke_handler(std::move(invocation))) << name;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return got.has_value(); });
    return got.value_or(Result{false, "<no answer>"});
  }

  testing::HttpServer coordinator;
  CommandServices services;
  common::test::RecordingApp app;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(ComputerCommandsTest, WindowsAnswersOfTheHomeNetworkAndDriverCommands) {
  const std::string mac_only = "Home network protection is only needed on a Mac.";
  EXPECT_EQ(call("guest_network_set", R"({"allowLan":true})"), Result(false, mac_only));
  EXPECT_EQ(call("guest_network_set", R"({"allowLan":false})"), Result(false, mac_only));
  EXPECT_EQ(call("guest_network_remove"), Result(false, mac_only));
  EXPECT_EQ(call("install_nvidia_driver"),
            Result(false, "Quelby Host installs the NVIDIA driver only on Ubuntu. On Windows, the driver comes from "
                          "Windows Update or NVIDIA."));
  EXPECT_EQ(call("nvidia_driver_state"), Result(true, R"({"offer":"none"})"));

  common::app_removing().store(true);
  auto removing = call("guest_network_remove");
  EXPECT_FALSE(removing.first);
  EXPECT_TRUE(removing.second.ends_with("[host_error:removing]")) << removing.second;
  // The argument error comes first, also while removing.
  auto bad = call("guest_network_set", R"({"allowLan":"true"})");
  EXPECT_FALSE(bad.first);
  EXPECT_TRUE(bad.second.starts_with("invalid args `allowLan` for command `guest_network_set`")) << bad.second;
}

TEST_F(ComputerCommandsTest, AgentComputerCommandsReachTheHostDaemon) {
  auto daemon = testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  (*daemon)->set_handler([](const testing::RecordedRequest& request) {
    if (request.path == "/vms") return testing::http_answer(200, R"({"vms":[{"name":"k2k-golden","managed":true}]})");
    return testing::http_answer(200, "{}");
  });
  auto listed = call("list_vms");
  ASSERT_TRUE(listed.first) << listed.second;
  EXPECT_NE(listed.second.find(R"("role":"template")"), std::string::npos) << listed.second;
  EXPECT_EQ(call("vm_adopt", R"({"name":"k2k-golden"})"), Result(true, "null"));
  EXPECT_EQ(call("setup_golden_open_permission", R"({"pane":"camera"})"), Result(true, "{}"));
  EXPECT_EQ((*daemon)->requests().back().body, R"({"pane":"camera"})");
  auto capacity = call("agent_computer_capacity");
  EXPECT_TRUE(capacity.first);
  EXPECT_TRUE(capacity.second.starts_with(R"({"known":)")) << capacity.second;
}

}  // namespace
}  // namespace quelby::commands
