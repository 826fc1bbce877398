// A caller's wait for a service host's answer at its edges: none at all, less than none, one
// millisecond. Whatever the wait, a control ends, and what it says is the service's answer or that
// none came in time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/service_manager.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;

class AnswerWaitAttack : public quelby::testing::MachineRootTest {
 protected:
  void TearDown() override {
    (void)shut_down_services();
    quelby::testing::MachineRootTest::TearDown();
  }
};

// Whether the service is seen running within `limit`.
bool seen_running(const ServiceHandle& service, std::chrono::milliseconds limit) {
  return quelby::testing::eventually(
      [&] {
        const auto status = service.query_status();
        return status && status->current_state == ServiceState::running;
      },
      limit);
}

// A control with a wait at its edges on a running service ends, and its answer is the service's
// or a time-out, never a claim about a service that is not there.
TEST_F(AnswerWaitAttack, AControlWithAWaitAtItsEdgesEndsAndSaysWhatItKnows) {
  auto manager = ServiceManager::connect(manager_access::connect | manager_access::create_service);
  ASSERT_TRUE(manager) << manager.error().text();
  ServiceConfig config;
  config.name = "edge-control";
  config.display_name = "Test edge-control";
  config.command_line = quote_command_line_argument(QUELBY_TEST_SERVICE_PATH);
  auto service = manager->create_service(config, service_access::all);
  ASSERT_TRUE(service) << service.error().text();
  ASSERT_TRUE(service->start());
  ASSERT_TRUE(seen_running(*service, quelby::testing::eventually_limit));
  for (const std::chrono::milliseconds wait : {0ms, -1ms, 1ms}) {
    SCOPED_TRACE("a wait of " + std::to_string(wait.count()) + " ms");
    const auto answer = service->control(service_control::interrogate, wait);
    if (answer) {
      EXPECT_EQ(answer->current_state, ServiceState::running);
    } else {
      EXPECT_EQ(answer.error().code, service_error::request_timeout) << answer.error().text();
    }
    const auto status = service->query_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->current_state, ServiceState::running) << "a control that was not answered changed the service";
  }
}

}  // namespace
}  // namespace quelby::platform
