// Fuzz target for the reading of the kernel's socket diagnostics answer, which tells which Unix
// sockets are bound to which files (and so whether a pipe name is served, and by whom).
// Input: datagrams, each after a two-byte big-endian length (a short last one takes the rest), read
// in turn as one answer. Invariants: nothing crashes, hangs or reads past a datagram; each socket
// visited had a message of its own; a visit that answers true ends the answer.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/unix_socket_diag.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/unix_diag.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "platform/unix_socket_diag.hpp"

namespace {

using namespace quelby::platform;
using quelby::fuzz::fail;

// The least one visited socket takes: its message header, the socket and the file attribute.
constexpr std::size_t least_socket_bytes = NLMSG_HDRLEN + sizeof(unix_diag_msg) + RTA_LENGTH(sizeof(unix_diag_vfs));

void run_one(std::string_view input) {
  while (!input.empty()) {
    const std::string_view bytes = quelby::fuzz::take_framed(input);
    const std::size_t length = bytes.size();
    // A buffer of exactly the datagram's size, so that a read past it is one past an allocation.
    const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
    const std::vector<std::byte> datagram(first, first + length);
    std::size_t visits = 0;
    bool stopped = false;
    auto read = read_unix_diag_datagram(datagram, [&](const BoundUnixSocket& socket) {
      if (stopped) fail("a socket was visited after a visit ended the answer:", "");
      ++visits;
      // Sockets with an odd inode end the answer, as a caller that found its socket does.
      stopped = socket.socket_inode % 2 == 1;
      return stopped;
    });
    if (visits * least_socket_bytes > length) fail("more sockets visited than the datagram holds:", std::to_string(visits));
    if (stopped != (read == UnixDiagRead::visited)) fail("a visit that answered true did not end the answer:", "");
    if (read != UnixDiagRead::more) return;
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
