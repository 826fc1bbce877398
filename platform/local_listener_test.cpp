#include "platform/local_listener.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/netlink.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/files.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/eventually.hpp"
#include "testing/forked_child.hpp"
#include "testing/held_port.hpp"
#include "testing/look_limits.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/reserved_port.hpp"
#include "testing/refused_diagnostics.hpp"
#include "testing/test_fork.hpp"

// The kernel made silent for the test that asks for it: a request sent to its socket
// diagnostics is taken and never answered, as by a kernel that lost it.
// With `kernel_lookups_silent`, only its lookups of one socket go unanswered; its lists are given.
namespace {
std::atomic<bool> kernel_diagnostics_silent{false};
std::atomic<bool> kernel_lookups_silent{false};

bool is_lookup_of_one_socket(const void* data, size_t size) {
  nlmsghdr header{};
  if (size < sizeof header) return false;
  std::memcpy(&header, data, sizeof header);
  return (header.nlmsg_flags & NLM_F_DUMP) != NLM_F_DUMP;
}
}  // namespace

extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to, socklen_t to_size) {
  using Real = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendto"));
  if (to != nullptr && to->sa_family == AF_NETLINK &&
      (kernel_diagnostics_silent.load() || (kernel_lookups_silent.load() && is_lookup_of_one_socket(data, size))))
    return static_cast<ssize_t>(size);
  return real(fd, data, size, flags, to, to_size);
}

// The kernel's lists of sockets made to run out for the test that asks for it, as on a machine with
// so many sockets that the list does not end within its limit: what the kernel sends comes through,
// its end (NLMSG_DONE) never does.
namespace {
std::atomic<bool> kernel_socket_lists_unended{false};
}  // namespace

extern "C" ssize_t recv(int fd, void* into, size_t size, int flags) {
  using Real = ssize_t (*)(int, void*, size_t, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "recv"));
  const ssize_t got = real(fd, into, size, flags);
  if (got <= 0 || !kernel_socket_lists_unended.load()) return got;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_NETLINK) return got;
  std::size_t left = static_cast<std::size_t>(got);
  for (auto* header = static_cast<nlmsghdr*>(into); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != NLMSG_DONE) continue;
    const auto kept = reinterpret_cast<std::byte*>(header) - static_cast<std::byte*>(into);
    if (kept > 0) return kept;
    // Nothing but the end: the list goes silent.
    errno = EAGAIN;
    return -1;
  }
  return got;
}

namespace quelby::platform {
namespace {

using quelby::testing::ForeignListener;
using quelby::testing::foreign_test_uid;

std::string address_text(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

TEST(TcpTableLine, ReadsBothTablesAndRefusesOtherForms) {
  struct Case {
    std::string line;
    bool ipv6;
    bool valid;
    std::string local;
    std::uint16_t local_port;
    std::string remote;
    std::uint16_t remote_port;
    unsigned state;
    uid_t uid;
  };
  const std::vector<Case> cases = {
      {"   0: 0100007F:225E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 4242 1 "
       "0000000000000000 100 0 0 10 0",
       false, true, "::ffff:127.0.0.1", 8798, "::ffff:0.0.0.0", 0, 0x0A, 1002},
      {"  12: 0100007F:225E 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 99 1 0 20 4 30 10 -1",
       false, true, "::ffff:127.0.0.1", 8798, "::ffff:127.0.0.1", 54321, 0x01, 0},
      {"   1: 00000000000000000000000000000000:225E 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000   1000        0 77 1 0 100 0 0 10 0",
       true, true, "::", 8798, "::", 0, 0x0A, 1000},
      {"   2: 0000000000000000FFFF00000100007F:2256 0000000000000000FFFF00000100007F:8000 01 00000000:00000000 "
       "00:00000000 00000000   1000        0 78 1 0 20 4 30 10 -1",
       true, true, "::ffff:127.0.0.1", 8790, "::ffff:127.0.0.1", 32768, 0x01, 1000},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false, false, "", 0, "", 0, 0, 0},
      {"   0: 0100007F:225E 00000000:0000 0A 00000000:00000000 00:00000000 00000000", false, false, "", 0, "", 0, 0, 0},
      {"   0: 0100007F:225E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  -5 0 1", false, false, "", 0, "", 0, 0, 0},
      {"   0: 0100007F:225E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002 0 1", true, false, "", 0, "", 0, 0, 0},
      {"   0: 0100007G:225E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002 0 1", false, false, "", 0, "", 0, 0, 0},
      {"   0: 0100007F:225E0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002 0 1", false, false, "", 0, "", 0, 0, 0},
      {"   0 0100007F:225E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002 0 1", false, false, "", 0, "", 0, 0, 0},
      {"", false, false, "", 0, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto entry = parse_tcp_table_line(c.line, c.ipv6);
    ASSERT_EQ(entry.has_value(), c.valid) << c.line;
    if (!entry) continue;
    EXPECT_EQ(address_text(entry->local), c.local) << c.line;
    EXPECT_EQ(entry->local_port, c.local_port) << c.line;
    EXPECT_EQ(address_text(entry->remote), c.remote) << c.line;
    EXPECT_EQ(entry->remote_port, c.remote_port) << c.line;
    EXPECT_EQ(entry->state, c.state) << c.line;
    EXPECT_EQ(entry->uid, c.uid) << c.line;
  }
  // The inode tells a socket a process still holds from one its owner closed (0).
  EXPECT_EQ(parse_tcp_table_line(cases[0].line, false)->inode, 4242u);
  EXPECT_EQ(parse_tcp_table_line(cases[1].line, false)->inode, 99u);
}

// A loopback listener of this process, on a port the system picks.
struct OwnListener {
  FileHandle socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  OwnListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(socket.get(), 4) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
};

std::uint16_t local_port_of(int socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

FileHandle connect_to(std::uint16_t port) {
  FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return FileHandle();
  return socket;
}

TEST(LoopbackListener, OwnListenerAndConnectionAreOwn) {
  const quelby::testing::LookLimitScope wide_looks;
  OwnListener own;
  ASSERT_NE(own.port, 0);
  EXPECT_EQ(loopback_listener_owner(own.port), ::geteuid());
  EXPECT_TRUE(loopback_listener_is_own(own.port));
  // Waiting in the queue and accepted alike.
  FileHandle client = connect_to(own.port);
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(loopback_connection_server_owner(local_port_of(client.get()), own.port), ::geteuid());
  EXPECT_TRUE(loopback_peer_is_own(client.get()));
  FileHandle accepted(::accept4(own.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_TRUE(loopback_peer_is_own(client.get()));
}

// A kernel that takes a lookup and never answers it leaves the lookup knowing nothing, and never
// waiting for ever: the owners are then read from the text tables, never said to be nobody.
TEST(LoopbackListener, ALookupTheKernelNeverAnswersIsAskedOfTheTablesInstead) {
  // The silent kernel still takes no more than its own limit; the tables read then are given a
  // limit a starved machine meets, so what is checked is the answer, not the machine's speed.
  const quelby::testing::LookLimitScope wide_looks;
  OwnListener own;
  ASSERT_NE(own.port, 0);
  // The diagnostics answer first, so this process takes them for its way of asking.
  ASSERT_EQ(loopback_listener_owner(own.port), ::geteuid());
  FileHandle client = connect_to(own.port);
  ASSERT_TRUE(client.valid());
  FileHandle accepted(::accept4(own.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  struct Answers {
    std::optional<uid_t> listener, holder, server, client;
    std::atomic<bool> done{false};
  };
  auto answers = std::make_shared<Answers>();
  kernel_diagnostics_silent = true;
  // Its own thread, so that a lookup waiting for ever is seen as such (and left to the process's end).
  std::thread([answers, port = own.port, client_port = local_port_of(client.get()), accepted = accepted.get()] {
    answers->listener = loopback_listener_owner(port);
    answers->holder = loopback_port_holder(port).value_or(std::nullopt);
    answers->server = loopback_connection_server_owner(client_port, port);
    answers->client = loopback_client_owner(accepted);
    answers->done = true;
  }).detach();
  const bool answered = quelby::testing::eventually([&] { return answers->done.load(); });
  kernel_diagnostics_silent = false;
  ASSERT_TRUE(answered) << "a lookup the kernel never answers waits for ever";
  EXPECT_EQ(answers->listener, ::geteuid());
  EXPECT_EQ(answers->holder, ::geteuid());
  EXPECT_EQ(answers->server, ::geteuid());
  EXPECT_EQ(answers->client, ::geteuid());
}

// A list of the machine's sockets that does not end within its limit may hold, in what was not
// read, the socket that holds the port: the port is then not known to be free, nor held by this
// account alone. Another account's socket found in what was read is a true answer all the same.
TEST(LoopbackPortHolder, AListOfSocketsCutShortIsNotReadAsNobody) {
  const quelby::testing::LookLimitScope wide_looks;
  auto own = quelby::testing::HeldPort::take(::geteuid(), /*listening=*/false);
  ASSERT_TRUE(own);
  const auto stranger = ::geteuid() == 0 ? quelby::testing::HeldPort::take(foreign_test_uid, /*listening=*/false)
                                         : std::nullopt;
  const std::uint16_t free_port = quelby::testing::reserve_loopback_port();
  ASSERT_NE(free_port, 0);
  struct Row {
    const char* what;
    std::uint16_t port;
    PortHolderLook whole;
    PortHolderLook cut;
  };
  std::vector<Row> rows = {
      {"a free port", free_port, std::nullopt, std::unexpected(PortHolderNotKnown{})},
      {"a port bound by this account", own->port(), ::geteuid(), std::unexpected(PortHolderNotKnown{})},
  };
  if (stranger) rows.push_back({"a port bound by another account", stranger->port(), foreign_test_uid, foreign_test_uid});
  else std::cerr << "another account's socket is not tried: that needs root\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Read whole first, so this process also takes the diagnostics for its way of asking.
    const auto whole = loopback_port_holder(row.port);
    EXPECT_EQ(whole.has_value(), row.whole.has_value());
    if (whole && row.whole) {
      EXPECT_EQ(*whole, *row.whole);
    }
    kernel_socket_lists_unended = true;
    const auto cut = loopback_port_holder(row.port);
    kernel_socket_lists_unended = false;
    EXPECT_EQ(cut.has_value(), row.cut.has_value())
        << (!cut ? std::string("not known") : *cut ? "held by " + std::to_string(**cut) : std::string("nobody"));
    if (cut && row.cut) {
      EXPECT_EQ(*cut, *row.cut);
    }
  }
}

// Where the kernel does not answer a lookup of the listener, the text tables are read instead; a
// table that cannot be read whole may hold the listener, so the port is not known to be free.
TEST(LoopbackPortHolder, TablesNotReadWholeAreNotReadAsNobodyListening) {
  const quelby::testing::LookLimitScope wide_looks;
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  const int code = quelby::testing::run_in_forked_child(
      [] {
        // An empty folder over /proc: the tables cannot be read.
        return quelby::testing::private_mount_namespace() && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
      },
      [] {
        OwnListener own;
        if (own.port == 0) return 1;
        // Read whole while the kernel answers its lookups.
        if (const auto whole = loopback_port_holder(own.port); !whole || *whole != ::geteuid()) return 2;
        kernel_lookups_silent = true;
        const auto look = loopback_port_holder(own.port);
        kernel_lookups_silent = false;
        if (look && !*look) return 3;  // said free while this account listens there
        if (look) return 4;
        return 0;
      });
  EXPECT_EQ(code, 0) << (code == 3 ? "a port listened on was said free" : "");
}

// The server end of a connection, asked of text tables that cannot be read whole (the kernel does
// not answer its lookups), is not known: the tables may hold it, of any account, in what was not
// read. Read whole, it is this account's.
TEST(LoopbackListener, AConnectionsServerEndInTablesNotReadWholeIsNotKnown) {
  const quelby::testing::LookLimitScope wide_looks;
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  const int code = quelby::testing::run_in_forked_child(
      [] { return quelby::testing::private_mount_namespace() && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0; },
      [] {
        OwnListener own;
        if (own.port == 0) return 1;
        FileHandle client = connect_to(own.port);
        if (!client.valid()) return 1;
        const std::uint16_t client_port = local_port_of(client.get());
        if (const auto whole = loopback_connection_server_look(client_port, own.port); !whole || *whole != ::geteuid())
          return 2;
        kernel_lookups_silent = true;
        const auto look = loopback_connection_server_look(client_port, own.port);
        kernel_lookups_silent = false;
        if (look && !*look) return 3;  // said to be no connection at all
        if (look) return 4;
        return 0;
      });
  EXPECT_EQ(code, 0) << (code == 3 ? "a connection whose server end could not be told was said not to exist" : "");
}

// A line of /proc/net/tcp as the kernel pads it (149 characters and the line end): a socket of
// `uid` on 127.0.0.1:`port` in `state`, with `inode`.
std::string tcp_table_line(int slot, std::uint16_t port, std::uint16_t remote_port, unsigned state, uid_t uid,
                           std::uint64_t inode) {
  char line[160];
  std::snprintf(line, sizeof line, "%4d: 0100007F:%04X 0100007F:%04X %02X 00000000:00000000 00:00000000 00000000 %5u %8d %lu 1 0000000000000000 100 0 0 10 0",
                slot, port, remote_port, state, static_cast<unsigned>(uid), 0, static_cast<unsigned long>(inode));
  std::string text = line;
  text.resize(149, ' ');
  return text + "\n";
}

// Where the kernel's socket lookups are missing, the text tables are read within a cap: a table
// past it (a machine with very many sockets) may hold, in what was not read, a second listener or
// the socket asked for, so a listener, an owner or a connection found in what was read is not known
// to be the one; read within the cap, the same lines answer.
TEST(LoopbackListener, TablesPastTheirCapAnswerNothingFoundInWhatWasRead) {
  const quelby::testing::LookLimitScope wide_looks;
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  constexpr std::uint16_t port = 8798, client_port = 40000;
  constexpr std::uint64_t inode = 4242;
  for (bool past_cap : {false, true}) {
    SCOPED_TRACE(past_cap ? "a table past its cap" : "a table within its cap");
    const int code = quelby::testing::run_in_forked_child(
        [&] {
          // The tables under /proc are files this test writes: other listeners first, as the kernel
          // lists them, then the listener and the connection asked for.
          if (!quelby::testing::private_mount_namespace() || ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 ||
              ::mkdir("/proc/net", 0755) != 0 || !quelby::testing::refuse_socket_diagnostics())
            return false;
          std::string table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
          const int others = past_cap ? static_cast<int>(proc_table_byte_cap / 150) + 100 : 100;
          for (int i = 0; i < others; ++i)
            table += tcp_table_line(i, static_cast<std::uint16_t>(1024 + i % 7000), 0, tcp_state_listen, 1002, 100 + i);
          table += tcp_table_line(others, port, 0, tcp_state_listen, ::geteuid(), inode);
          table += tcp_table_line(others + 1, port, client_port, tcp_state_established, ::geteuid(), inode + 1);
          table += tcp_table_line(others + 2, client_port, port, tcp_state_established, ::geteuid(), inode + 2);
          return write_file_atomic("/proc/net/tcp", table) && write_file_atomic("/proc/net/tcp6", "");
        },
        [&] {
          const auto listener = loopback_listener(port);
          const auto owner = loopback_listener_owner(port);
          const auto server = loopback_connection_server_look(client_port, port);
          if (!past_cap) return listener && listener->inode == inode && owner == ::geteuid() && server && *server == ::geteuid() ? 0 : 1;
          if (listener) return 2;
          if (owner) return 3;
          if (server) return 4;
          return 0;
        });
    EXPECT_EQ(code, 0) << (code == 1   ? "the table within its cap did not answer"
                           : code == 2 ? "a listener found in what was read was taken for the only one"
                           : code == 3 ? "an owner found in what was read was taken for the listeners' owner"
                           : code == 4 ? "a connection's end was answered from tables not read whole"
                                       : "");
  }
}

// The client of an accepted connection is this account's whether it called from an IPv4 socket
// or an IPv6 one through the IPv4-mapped address (as some browsers do); once it closed its end,
// it is nobody's.
TEST(LoopbackListener, AnAcceptedClientOfThisAccountIsOwnFromEitherFamily) {
  const quelby::testing::LookLimitScope wide_looks;
  OwnListener own;
  ASSERT_NE(own.port, 0);
  FileHandle v4 = connect_to(own.port);
  ASSERT_TRUE(v4.valid());
  FileHandle v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(own.port);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  ASSERT_EQ(::connect(v6.get(), reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  for (const char* family : {"IPv4", "IPv6"}) {
    FileHandle accepted(::accept4(own.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid()) << family;
    EXPECT_EQ(loopback_client_owner(accepted.get()), ::geteuid()) << family;
    EXPECT_TRUE(loopback_client_is_own(accepted.get())) << family;
    if (std::string_view(family) == "IPv4") {
      v4 = FileHandle();  // closed: its end is an orphan now
      EXPECT_EQ(loopback_client_owner(accepted.get()), std::nullopt);
    }
  }
}

// The process of this account that holds a port is named as it named itself, but without what would
// change how the message around the name reads: control characters and marks of the text's direction.
TEST(LoopbackListener, TheHoldingProcessIsNamedWithoutControlsOrDirectionMarks) {
  const quelby::testing::LookLimitScope wide_looks;
  struct Case {
    std::string given;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"python.exe", "python.exe"},
      {"x\x1b[2Jy", "x?[2Jy"},
      {"a\nb\tc\x7f", "a?b?c?"},
      {"ab\xe2\x80\xae" "dc", "ab?dc"},
      {"\xe2\x81\xa6q\xe2\x81\xa9\xe2\x80\x8f", "?q??"},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
      {"\xe2\x80\x94", "\xe2\x80\x94"},
      // Bytes that are no text: the kernel keeps 15 bytes of a name, which may cut a character; a
      // process may name itself with any bytes. Each becomes "?", so that what names it is text.
      {"aaaaaaaaaaaaaa\xd7", "aaaaaaaaaaaaaa?"},
      {"\xff\xfeok", "??ok"},
      {"\xc0\xaf", "??"},
      {"\xed\xa0\x80", "???"},
      // A control of the upper range is a control too.
      {"a\xc2\x9b" "2Jb", "a?2Jb"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_process_name(c.given), c.shown) << c.given;

  OwnListener own;
  ASSERT_NE(own.port, 0);
  char before[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, before), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "held\x1b[1m\xe2\x80\xae" "x"), 0);
  auto holder = loopback_port_holding_process(own.port);
  ::prctl(PR_SET_NAME, before);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_EQ(holder->name, "held?[1m?x");
}

// A port is held for a start on 127.0.0.1 exactly when 127.0.0.1 of that port cannot be bound: by a
// socket on 127.0.0.1, on every IPv4 address, or on every address of IPv6 that takes IPv4 too,
// listening or bound only, of this account or another; an IPv6 socket that takes IPv6 alone, or one
// on ::1, leaves it free. The holder is the account that holds it, and of this account its process.
TEST(LoopbackListener, APortIsHeldExactlyWhenItsLoopbackAddressCannotBeBound) {
  const quelby::testing::LookLimitScope wide_looks;
  struct Case {
    const char* what;
    int family;
    const char* address;
    bool v6_only;
    bool listening;
  };
  const Case cases[] = {
      {"127.0.0.1 listening", AF_INET, "127.0.0.1", false, true},
      {"0.0.0.0 listening", AF_INET, "0.0.0.0", false, true},
      {"0.0.0.0 bound", AF_INET, "0.0.0.0", false, false},
      {":: listening", AF_INET6, "::", false, true},
      {":: bound", AF_INET6, "::", false, false},
      {":: IPv6 only listening", AF_INET6, "::", true, true},
      {":: IPv6 only bound", AF_INET6, "::", true, false},
      {"::ffff:127.0.0.1 listening", AF_INET6, "::ffff:127.0.0.1", false, true},
      {"::1 listening", AF_INET6, "::1", true, true},
      {"127.0.0.2 listening", AF_INET, "127.0.0.2", false, true},
  };
  std::vector<uid_t> accounts = {::geteuid()};
  if (::geteuid() == 0) accounts.push_back(foreign_test_uid);
  for (const uid_t account : accounts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " as uid " + std::to_string(account));
      const std::uint16_t port = quelby::testing::reserve_loopback_port();
      int report[2];
      int hold[2];
      ASSERT_EQ(::pipe(report), 0);
      ASSERT_EQ(::pipe(hold), 0);
      const pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        if (account != ::geteuid() && (::setresgid(account, account, account) != 0 ||
                                        ::setresuid(account, account, account) != 0))
          ::_exit(1);
        const int fd = ::socket(c.family, SOCK_STREAM, 0);
        if (fd < 0) ::_exit(1);
        if (c.family == AF_INET) {
          sockaddr_in at{};
          at.sin_family = AF_INET;
          at.sin_port = htons(port);
          ::inet_pton(AF_INET, c.address, &at.sin_addr);
          if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(1);
        } else {
          const int only = c.v6_only ? 1 : 0;
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
          sockaddr_in6 at{};
          at.sin6_family = AF_INET6;
          at.sin6_port = htons(port);
          ::inet_pton(AF_INET6, c.address, &at.sin6_addr);
          if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(1);
        }
        if (c.listening && ::listen(fd, 4) != 0) ::_exit(1);
        const char made = 1;
        if (::write(report[1], &made, 1) != 1) ::_exit(1);
        char byte;
        while (::read(hold[0], &byte, 1) > 0) {
        }
        ::_exit(0);
      }
      ::close(report[1]);
      ::close(hold[0]);
      char made = 0;
      const bool reported = ::read(report[0], &made, 1) == 1;
      ::close(report[0]);
      if (reported) {
        FileHandle probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool blocked = ::bind(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0;
        probe = FileHandle();
        const auto look = loopback_port_holder(port);
        EXPECT_TRUE(look) << "the list of sockets was not read whole";
        const auto holder = look.value_or(std::nullopt);
        EXPECT_EQ(holder.has_value(), blocked) << "port " << port;
        if (holder) {
          EXPECT_EQ(*holder, account);
        }
        if (blocked && account == ::geteuid()) {
          const auto named = loopback_port_holding_process(port);
          EXPECT_TRUE(named && named->pid == pid);
        }
      } else {
        ADD_FAILURE() << "the socket could not be made";
      }
      ::close(hold[1]);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

TEST(LoopbackListener, NobodyListeningIsNotOwn) {
  const quelby::testing::LookLimitScope wide_looks;
  std::uint16_t port = 0;
  {
    OwnListener gone;
    port = gone.port;
  }
  ASSERT_NE(port, 0);
  EXPECT_EQ(loopback_listener_owner(port), std::nullopt);
  EXPECT_FALSE(loopback_listener_is_own(port));
  EXPECT_FALSE(loopback_peer_is_own(-1));
}

TEST(LoopbackListener, ListenerOfAnotherAccountIsRefused) {
  const quelby::testing::LookLimitScope wide_looks;
  auto other = ForeignListener::start(foreign_test_uid, 0, "HTTP/1.0 200 OK\r\n\r\n");
  if (!other) GTEST_SKIP() << "a listener of another account needs root to start";
  EXPECT_EQ(loopback_listener_owner(other->port()), foreign_test_uid);
  EXPECT_FALSE(loopback_listener_is_own(other->port()));
  FileHandle client = connect_to(other->port());
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(loopback_connection_server_owner(local_port_of(client.get()), other->port()), foreign_test_uid);
  EXPECT_FALSE(loopback_peer_is_own(client.get()));
  client = FileHandle();
  EXPECT_EQ(other->stop(), "");
}

// Each owner check asks the kernel for the one socket it needs: with the machine's whole socket
// tables out of sight (they cost what every other account's sockets cost to read), a listener of
// this account, its connections and a second account's listener are still told apart.
TEST(LoopbackListener, OwnerChecksAskForTheOneSocketAndNeverReadTheTables) {
  const quelby::testing::LookLimitScope wide_looks;
  auto other = ForeignListener::start(foreign_test_uid, 0, "HTTP/1.0 200 OK\r\n\r\n");
  if (!other) GTEST_SKIP() << "a listener of another account needs root to start";
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  const int code = quelby::testing::run_in_forked_child(
      [] {
        // An empty folder over /proc: no table of the machine's sockets is left to read.
        return quelby::testing::private_mount_namespace() && ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
      },
      [&] {
        OwnListener own;
        if (own.port == 0) return 1;
        if (loopback_listener_owner(own.port) != ::geteuid() || !loopback_listener_is_own(own.port)) return 2;
        FileHandle client = connect_to(own.port);
        if (!client.valid() || !loopback_peer_is_own(client.get())) return 3;
        if (loopback_listener_owner(other->port()) != foreign_test_uid || loopback_listener_is_own(other->port())) return 4;
        FileHandle theirs = connect_to(other->port());
        if (!theirs.valid() || loopback_connection_server_owner(local_port_of(theirs.get()), other->port()) != foreign_test_uid)
          return 5;
        return 0;
      });
  EXPECT_EQ(code, 0);
}

TEST(LoopbackListener, TheAccountTheProcessActsAsIsOwn) {
  quelby::testing::ScopedEnv acting("QUELBY_ACCOUNT_UID", std::to_string(foreign_test_uid));
  EXPECT_TRUE(is_own_local_account(foreign_test_uid));
  EXPECT_TRUE(is_own_local_account(::geteuid()));
  EXPECT_FALSE(is_own_local_account(foreign_test_uid + 1));
}

}  // namespace
}  // namespace quelby::platform
