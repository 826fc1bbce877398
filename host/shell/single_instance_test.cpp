#include "host/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "testing/machine_root_fixture.hpp"

namespace quelby::shell {
namespace {

using SingleInstanceTest = quelby::testing::MachineRootTest;

TEST_F(SingleInstanceTest, SecondProcessHandsItsStartToTheFirst) {
  auto socket = default_instance_socket_path();
  auto first = acquire_single_instance(socket, {{"Quelby Host"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<SecondStart> received;
  std::get<std::unique_ptr<InstanceGuard>>(*first)->listen([&](SecondStart start) {
    std::lock_guard lock(mutex);
    received = std::move(start);
    changed.notify_all();
  });

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = acquire_single_instance(
        socket, {{"Quelby Host", "--background", "quelbyhost://connect?goal=business"}, "/tmp/w"});
    _exit(second && std::holds_alternative<HandedOver>(*second) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The hand-over is acknowledged before the second start ends, so the message is here.
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.has_value(); });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->args, (std::vector<std::string>{"Quelby Host", "--background",
                                                      "quelbyhost://connect?goal=business"}));
  EXPECT_EQ(received->working_folder, "/tmp/w");
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedAndReleasedOnExit) {
  auto socket = default_instance_socket_path();
  {
    auto first = acquire_single_instance(socket, {{"a"}, "/"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*first));
  }
  // The first instance is gone; the next start becomes the first again.
  auto again = acquire_single_instance(socket, {{"b"}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*again));
}

TEST_F(SingleInstanceTest, OverlongSocketPathIsAnError) {
  auto result = acquire_single_instance(root() / std::string(200, 'x') / "s.sock", {{"a"}, "/"});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("too long"), std::string::npos);
}

}  // namespace
}  // namespace quelby::shell
