#include "platform/x11_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"

namespace quelby::platform {
namespace {

// Threads that open their first connections at the same moment, with the authority file found
// the way a program without XAUTHORITY finds it, all get working connections.
TEST(X11Connection, ConnectionsOpenedOnManyThreadsAtOnceAllWork) {
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  const char* given = std::getenv("XAUTHORITY");
  const std::optional<std::string> authority = given ? std::optional<std::string>(given) : std::nullopt;
  ::unsetenv("XAUTHORITY");
  constexpr int threads = 8, rounds = 20;
  std::atomic<int> ready{0}, working{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < threads; ++t) {
    openers.emplace_back([&] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      for (int r = 0; r < rounds; ++r) {
        int screen = -1;
        xcb_connection_t* connection = connect_x11(nullptr, &screen);
        if (!xcb_connection_has_error(connection) && screen == 0) ++working;
        xcb_disconnect(connection);
      }
    });
  }
  for (auto& opener : openers) opener.join();
  if (authority) ::setenv("XAUTHORITY", authority->c_str(), 1);
  EXPECT_EQ(working.load(), threads * rounds);
}

}  // namespace
}  // namespace quelby::platform
