#include "platform/x11_connection.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/full_backlog_listener.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/private_display.hpp"

namespace quelby::platform {
namespace {

// Threads that open their first connections at the same moment, with the authority file found
// the way a program without XAUTHORITY finds it, all get working connections.
TEST(X11Connection, ConnectionsOpenedOnManyThreadsAtOnceAllWork) {
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  const quelby::testing::ScopedEnv no_authority("XAUTHORITY", std::nullopt);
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
  EXPECT_EQ(working.load(), threads * rounds);
}

// What an opening takes from the environment is read when it is prepared: the connection made from
// it later reads none of it, so another thread may change the environment meanwhile (the toolkit
// sets and unsets its variables as it starts, and a read beside that could read a freed entry).
TEST(X11Connection, AnOpeningPreparedEarlierConnectsWithoutTheEnvironment) {
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  std::optional<X11Opening> opening;
  {
    const quelby::testing::ScopedEnv shown("DISPLAY", display.name());
    opening = prepare_x11_opening(nullptr);
  }
  const quelby::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  const quelby::testing::ScopedEnv no_authority("XAUTHORITY", "/nonexistent/authority");
  int screen = -1;
  xcb_connection_t* connection = connect_x11(*opening, &screen);
  EXPECT_EQ(xcb_connection_has_error(connection), 0) << "the connection read the display's name again";
  EXPECT_EQ(screen, 0);
  xcb_disconnect(connection);
  // With none named and none set, an opening is one in error.
  xcb_connection_t* none = connect_x11(prepare_x11_opening(nullptr), nullptr);
  EXPECT_NE(xcb_connection_has_error(none), 0);
  xcb_disconnect(none);
}

// A local display nobody serves, whose abstract socket name another account took, is sent no
// handshake (and so not this account's cookie): the connection comes back in error.
TEST(X11Connection, ADisplaySocketOfAnotherAccountIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  const int number = 7000 + static_cast<int>(::getpid() % 1000);
  auto other = quelby::testing::UnixListenerAs::start(quelby::testing::other_account_uid,
                                                      std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number));
  if (!other) GTEST_SKIP() << "the display's abstract name is taken";
  const std::string display = ":" + std::to_string(number);
  EXPECT_FALSE(x11_display_is_own(display.c_str()));
  xcb_connection_t* connection = connect_x11(display.c_str(), nullptr);
  EXPECT_NE(xcb_connection_has_error(connection), 0);
  xcb_disconnect(connection);
  EXPECT_FALSE(other->received_anything()) << "the handshake went to the other account's socket";
}

// A display whose server listens and takes no one in (its backlog full) is one nobody serves, for
// a question and for an opening alike: neither waits on it for ever.
TEST(X11Connection, ADisplayWhoseServerTakesNoOneInIsNotWaitedOn) {
  const int number = 9000 + static_cast<int>(::getpid() % 1000);
  const std::string display = ":" + std::to_string(number);
  auto jammed = quelby::testing::FullBacklogListener::start(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number),
                                                             SOCK_STREAM);
  if (!jammed) GTEST_SKIP() << "the display's abstract name is taken";
  bool own = true;
  int opened_error = 0;
  EXPECT_TRUE(quelby::testing::returns_while_backlog_full(*jammed, [&] {
    own = x11_display_is_own(display.c_str());
    xcb_connection_t* connection = connect_x11(display.c_str(), nullptr);
    opened_error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
  })) << "the connect waited on the server's full backlog";
  EXPECT_FALSE(own);
  EXPECT_NE(opened_error, 0);
}

// A display on another host is not opened: libxcb would read the authority file's name from the
// environment only once the network had answered, which no hold of the environment may wait for.
// A listener where such a display would be is never reached.
TEST(X11Connection, ADisplayOnAnotherHostIsNotOpened) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port the kernel picks (above 6000): the display numbered from 6000 up is served there.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int number = static_cast<int>(ntohs(address.sin_port)) - 6000;
  if (number < 0) GTEST_SKIP() << "the kernel gave a port below 6000, where no display is served";
  ASSERT_EQ(::listen(listener, 8), 0);
  const std::string display = "127.0.0.1:" + std::to_string(number);
  xcb_connection_t* connection = connect_x11(display.c_str(), nullptr);
  EXPECT_NE(xcb_connection_has_error(connection), 0);
  xcb_disconnect(connection);
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the display on another host was dialled";
  ::close(listener);
}

// A display of this account may be opened; one nobody serves may not; another host's display is
// left to the library.
TEST(X11Connection, OnlyADisplayOfThisAccountIsOwn) {
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  EXPECT_TRUE(x11_display_is_own(display.name().c_str()));
  const std::string unserved = ":" + std::to_string(8000 + static_cast<int>(::getpid() % 1000));
  EXPECT_FALSE(x11_display_is_own(unserved.c_str()));
  EXPECT_TRUE(x11_display_is_own("elsewhere.example:0"));
}

}  // namespace
}  // namespace quelby::platform
