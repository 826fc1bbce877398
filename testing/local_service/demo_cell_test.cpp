#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/local_service/demo_cell.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "host/cell/cell_runtime.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/records/cell_runtime_status.hpp"
#include "platform/local_listener.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/look_limits.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/reserved_port.hpp"

namespace quelby::testing {
namespace {

class DemoCellTest : public MachineRootTest {
 protected:
  // The looks of who holds a loopback port or connection are given a limit a starved machine meets.
  const quelby::testing::LookLimitScope wide_looks_;
};

std::uint16_t unused_port() { return reserve_loopback_port(); }

TEST_F(DemoCellTest, TheRuntimeIsReadyOnceItListensOnTheCellsPort) {
  const std::uint16_t port = unused_port();
  ASSERT_NE(port, 0);
  auto cell = prepare_demo_cell(port);
  ASSERT_TRUE(cell) << cell.error();
  // Packs reports the runtime Hosting runs as installed.
  EXPECT_EQ(cell::cell_runtime_status().state, "installed");
  auto runtime = start_demo_cell_runtime(*cell, QUELBY_CELL_STAND_IN);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_TRUE(platform::loopback_listener_is_own(port));
  (void)runtime->kill(SIGTERM);
  EXPECT_TRUE(quelby::testing::ended_within(*runtime, "the demo Cell runtime once told to stop"));
}

// The demo runs its Cell under the product's own supervisor, as the Cell's scheduled task would:
// Quelby Host's check of its Cell's supervisor at start then finds it running as this build's and
// leaves its task alone (a Cell without a running supervisor makes that check register the task
// again and wait for a supervisor the demo's task scheduler never starts).
TEST_F(DemoCellTest, TheCellRunsUnderTheSupervisorThatTheProgramsCheckFindsRunning) {
  ScopedEnv system_root("SystemRoot", "C:\\Windows");
  const std::uint16_t port = unused_port();
  ASSERT_NE(port, 0);
  auto cell = prepare_demo_cell(port);
  ASSERT_TRUE(cell) << cell.error();
  // The demo's Cell runs the release Packs names (this build's own), so Hosting names the same.
  EXPECT_EQ(cell->config.runtime_release, records::builtin_cell_release().release);
  EXPECT_EQ(cell->config.coordinator_revision, records::builtin_cell_release().coordinator_revision);
  ASSERT_TRUE(install_demo_cell_runtime(*cell, QUELBY_CELL_STAND_IN));
  const auto log = root() / "supervisor.log";
  auto supervisor = start_demo_cell_supervisor(*cell, QUELBY_HOST_PROGRAM, log);
  ASSERT_TRUE(supervisor) << supervisor.error();
  // The checks return early on a failure, so the supervisor below is ended however they went.
  [&] {
    EXPECT_TRUE(platform::loopback_listener_is_own(port));
    auto refreshed = cell::refresh_cell_supervisor();
    ASSERT_TRUE(refreshed) << refreshed.error().text;
    ASSERT_TRUE(refreshed->has_value());
    EXPECT_EQ((*refreshed)->cell_id, cell->config.cell_id);
    EXPECT_EQ((*refreshed)->supervisor_revision, cell::supervisor_build_revision());
    auto definition = cell::supervisor_task_xml_path();
    ASSERT_TRUE(definition);
    EXPECT_FALSE(std::filesystem::exists(*definition)) << "the supervisor's task was registered again";
  }();

  // Ending the supervisor ends the Cell.
  (void)supervisor->kill(SIGTERM);
  EXPECT_TRUE(supervisor->wait_for(std::chrono::seconds(60)));
  EXPECT_TRUE(quelby::testing::eventually([&] { return !platform::loopback_listener_owner(port); }));
}

TEST_F(DemoCellTest, APortAnotherAccountTookFirstIsNoCell) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to start";
  auto other = ForeignListener::start(foreign_test_uid, 0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(other);
  auto cell = prepare_demo_cell(other->port());
  ASSERT_TRUE(cell) << cell.error();
  // The runtime keeps trying to bind the port for a while; what answers there meanwhile is not it.
  auto runtime = start_demo_cell_runtime(*cell, QUELBY_CELL_STAND_IN);
  if (runtime) {
    (void)runtime->kill(SIGKILL);
    (void)runtime->wait();
  }
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), "port " + std::to_string(other->port()) + " is held by another account");
}

}  // namespace
}  // namespace quelby::testing
