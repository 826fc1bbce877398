/*
 * Walks one event through its life: creation, a refused duplicate, a wait that times out, a set
 * from another thread, and removal of the name.
 */
#include "platform/named_event.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;

class NamedEventTest : public quelby::testing::MachineRootTest {};

TEST_F(NamedEventTest, SetIsSeenByAnOpenerAndTheNameGoesWithItsCreator) {
  const std::string name = "Vudedo\\Stop-0123";
  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event);
  EXPECT_EQ(NamedEvent::create(name).error().code, win_error::already_exists);
  auto opened = NamedEvent::open(name);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->wait_for(30ms));
  std::thread setter([&] { (void)event->set(); });
  EXPECT_TRUE(opened->wait_for(quelby::testing::eventually_limit));
  setter.join();
  // The opener's handle is still open here, so the name's removal depends on the creator alone.
  event->close();
  EXPECT_EQ(NamedEvent::open(name).error().code, win_error::file_not_found);
  EXPECT_TRUE(NamedEvent::create(name));
}

}  // namespace
}  // namespace quelby::platform
