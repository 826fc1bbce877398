#include "testing/reserved_port.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/eventually.hpp"
#include "testing/forked_child.hpp"
#include "testing/machine_claim.hpp"

namespace QUELBY_FILE_SCOPE {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Whether a TCP server binds the port now, asking to reuse it or not.
bool binds(std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A loopback port whose server closed its side of a connection first, so that the connection waits
// out TIME_WAIT on it; none where the machine would not make one. The server asks to reuse its port,
// as the tests' servers do (so a later server that asks too may bind it). The port is one the kernel
// gave the listener (outside the range the reservation hands out, so no other test program claims it).
std::optional<std::uint16_t> port_left_in_time_wait() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  const int on = 1;
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return std::nullopt;
  }
  const std::uint16_t port = ntohs(address.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in server = loopback(port);
  const bool connected =
      client >= 0 && ::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
  const int accepted = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  // The side that closes first waits the connection out: the server's, on the port.
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
  if (client >= 0) ::close(client);
  if (accepted < 0) return std::nullopt;
  return port;
}

TEST(ReservedPort, APortAnEndedConnectionStillWaitsOutIsNotHandedOut) {
  const auto port = port_left_in_time_wait();
  ASSERT_TRUE(port) << "no connection over loopback could be made and ended";
  // Both ends closed: the connection waits out TIME_WAIT on the port, which a server asking to
  // reuse it binds and one that does not ask is refused.
  ASSERT_TRUE(quelby::testing::eventually([&] { return binds(*port, true); }))
      << "the ended connection never let go of port " << *port;
  if (binds(*port, false))
    GTEST_SKIP() << "this machine lets a server bind a port in TIME_WAIT without asking to reuse it, so nothing "
                    "here refuses it";
  // A test server that does not ask to reuse its port would fail to start on it.
  EXPECT_THROW(quelby::testing::reserve_loopback_port_among(*port, 1, 0, SOCK_STREAM), std::runtime_error)
      << "port " << *port << " was handed out while a connection still waited it out";
}

TEST(ReservedPort, APortIsHandedToOneProgramAtATimeAndBindsWhenHandedOut) {
  const std::uint16_t port = quelby::testing::reserve_loopback_port();
  EXPECT_GE(port, 20000);
  EXPECT_LT(port, 32000);
  EXPECT_TRUE(binds(port, false)) << port;
  // Another program asking for this one port is refused it while this one lives.
  const int other = quelby::testing::run_in_forked_child([] { return true; }, [&] {
    try {
      quelby::testing::reserve_loopback_port_among(port, 1, 0, SOCK_STREAM);
      return 1;
    } catch (const std::runtime_error&) {
      return 0;
    }
  });
  EXPECT_EQ(other, 0) << "port " << port << " was handed to a second program";
}

TEST(MachineClaim, ANameIsOneHoldersAtATimeFreeAgainWhenItsHolderIsKilledAndLeavesNoFile) {
  using quelby::testing::MachineClaim;
  using quelby::testing::run_in_forked_child;
  const std::string name = "claim-test-" + std::to_string(::getpid());
  auto held = MachineClaim::take(name);
  ASSERT_TRUE(held);
  EXPECT_FALSE(MachineClaim::take(name)) << "a name held is taken twice";
  EXPECT_EQ(run_in_forked_child([] { return true; }, [&] { return MachineClaim::take(name) ? 1 : 0; }), 0)
      << "another process took a name held here";
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    EXPECT_EQ(entry.path().filename().string().find("quelby-test-claim"), std::string::npos)
        << entry.path() << ": a claim left a file";
  }
  held.reset();
  // A holder killed while it holds the name leaves it free: nothing is there to remove.
  const int killed = run_in_forked_child([] { return true; }, [&] {
    auto claim = MachineClaim::take(name);
    if (!claim) return 1;
    ::raise(SIGKILL);
    return 2;
  });
  EXPECT_EQ(killed, 128 + SIGKILL) << "the child did not take the free name and end killed";
  EXPECT_TRUE(MachineClaim::take(name)) << "a name stayed held after its holder was killed";
}

}  // namespace
