/*
 * Checks the interface list against the loopback of the machine running the test, and driver
 * removal with the library file absent, then present.
 */
#include "platform/network_interfaces.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/wintun.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

TEST(NetworkInterfaces, ListsTheLoopbackWithItsPrefix) {
  auto list = list_interface_addresses();
  ASSERT_TRUE(list);
  bool loopback = false;
  for (const auto& entry : *list) {
    if (entry.address == "127.0.0.1") {
      loopback = true;
      EXPECT_EQ(entry.prefix_length, 8);
      EXPECT_TRUE(entry.up);
      EXPECT_GT(entry.index, 0u);
    }
  }
  EXPECT_TRUE(loopback);
}

TEST(Wintun, DriverRemovalNeedsTheLibrary) {
  auto dir = testing::make_temp_dir("wintun");
  auto missing = delete_wintun_driver(dir / "wintun.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, wintun_error::module_not_found);
  { std::ofstream(dir / "wintun.dll") << "x"; }
  // The temporary stream closed at the end of its statement, so the file is already written.
  EXPECT_TRUE(delete_wintun_driver(dir / "wintun.dll"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quelby::platform
