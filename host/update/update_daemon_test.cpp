// What the update path relies on of the host daemon, played by the fake daemon's update script.
#include <gtest/gtest.h>

#include "host/clients/daemon.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/update_daemon.hpp"

namespace quelby::update {
namespace {

using testing::http_answer;

class UpdateDaemonContract : public testing::MachineRootTest {};

TEST_F(UpdateDaemonContract, HealthAgentAndActivityFromTheScript) {
  auto daemon = testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  (*daemon)->set_handler(testing::update_path_handler({
      .healthz = {http_answer(503, "{}", "Service Unavailable"), http_answer(200, R"({"ok":true})")},
      .host_agent = {http_answer(200, R"({"enabled":true,"installed":true,"running":false,"refresh_pending":"yes"})")},
      .activity = {http_answer(200, R"({"busy":false})"), http_answer(500, "{}", "Internal Server Error")},
  }));
  EXPECT_FALSE(clients::daemon_healthy_blocking());
  EXPECT_TRUE(clients::daemon_healthy_blocking());
  EXPECT_TRUE(clients::daemon_healthy_blocking()) << "the last answer repeats";

  auto agent = clients::get_host_agent();
  ASSERT_TRUE(agent && *agent) << (agent ? agent->error() : "timed out");
  EXPECT_EQ((**agent)["running"], false);
  EXPECT_EQ((**agent)["refresh_pending"], "yes");

  auto activity = clients::get_agent_activity(quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit));
  ASSERT_TRUE(activity && *activity);
  EXPECT_EQ((**activity)["busy"], false);
  auto failed = clients::get_agent_activity(quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EXPECT_NE(failed->error().find("/host-agent/activity"), std::string::npos) << failed->error();

  auto other = clients::daemon_request("GET", "/unknown");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(UpdateDaemonContract, MissingDaemonMeansUnhealthyAndNoAgent) {
  EXPECT_FALSE(clients::daemon_healthy_blocking());
  auto agent = clients::get_host_agent();
  EXPECT_TRUE(!agent || !*agent);
}

}  // namespace
}  // namespace quelby::update
