// A second start's patience with a running instance that takes no one in, set to other than whole
// seconds or to less than none: what the start says of how long it waited is what it waited.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host/shell/single_instance.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "testing/full_backlog_listener.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::shell {
namespace {

using namespace std::chrono_literals;
using InstanceLimitsAttack = quelby::testing::MachineRootTest;

// The patience said is the one given: a start that gave 1.5 s never says it gave 1 s, and one
// given less than none never says it waited a negative time.
TEST_F(InstanceLimitsAttack, AStartThatWasLetInByNoneSaysThePatienceItGave) {
  const auto socket = default_instance_socket_path();
  ASSERT_FALSE(platform::create_folders_with_mode(socket.parent_path(), 0700));
  auto held = platform::FileLock::try_acquire(socket.string() + ".lock", platform::LockKind::exclusive);
  ASSERT_TRUE(held) << held.error().text();
  struct Row {
    std::chrono::milliseconds patience;
    const char* untrue;
  };
  for (const Row row : {Row{1500ms, "within 1 s"}, Row{-5000ms, "within -5 s"}, Row{2999ms, "within 2 s"}}) {
    SCOPED_TRACE(std::to_string(row.patience.count()) + " ms");
    // Each call's end closes the listener: one a row.
    auto jammed = quelby::testing::FullBacklogListener::start(socket.string(), SOCK_STREAM);
    if (!jammed) GTEST_SKIP() << "no listener with a full backlog could be made at " << socket;
    SingleInstanceLimits limits;
    limits.connect_patience = row.patience;
    std::expected<InstanceOutcome, std::string> second = std::unexpected(std::string("no answer"));
    EXPECT_TRUE(quelby::testing::returns_while_backlog_full(
        *jammed, [&] { second = acquire_single_instance(socket, {{"Quelby Host"}, "/"}, limits); }));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("takes no start in"), std::string::npos) << second.error();
    EXPECT_EQ(second.error().find(row.untrue), std::string::npos)
        << "the start told the owner of a patience it did not give: " << second.error();
  }
}

}  // namespace
}  // namespace quelby::shell
