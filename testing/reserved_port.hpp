// A loopback TCP port (or UDP port, with SOCK_DGRAM) for a server a test starts later (often in another program), kept from every
// other test running beside it. A port taken from the kernel with bind(0) and closed again is free
// only for a moment: any outgoing connection of a neighbouring test may be given it as its own
// port, and another test asking the same way may be told the same number. The ports handed out here
// lie below the kernel's range for outgoing connections, and each is claimed for the rest of the
// test program's life (testing/machine_claim.hpp, which leaves nothing behind), so two test
// programs never share one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "testing/machine_claim.hpp"

namespace quelby::testing {

// A port of the `count` from `first` on, tried from the `start`th of them on, that no other test
// program claimed and that binds now as a server that does not ask to reuse it; the error when none.
inline std::uint16_t reserve_loopback_port_among(unsigned first, unsigned count, unsigned start, int type) {
  for (unsigned i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
    // One claim a number for both kinds: a UDP server and a TCP one of two programs never meet.
    auto claim = MachineClaim::take("port-" + std::to_string(port));
    if (!claim) continue;
    // Something outside the tests may listen there: only a port that binds now is handed out, and
    // bound as a server that does not ask to reuse it binds: a port an earlier test program's
    // connection still waits out (TIME_WAIT) refuses such a bind for a minute, though it binds
    // with SO_REUSEADDR.
    const int probe = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool binds = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (binds) {
      std::move(*claim).keep_until_exit();
      return port;
    }
  }
  throw std::runtime_error("no loopback port is free for a test server");
}

inline std::uint16_t reserve_loopback_port(int type = SOCK_STREAM) {
  constexpr unsigned first = 20000;
  constexpr unsigned count = 12000;  // up to 31999, below the outgoing range's usual start of 32768
  return reserve_loopback_port_among(first, count, (static_cast<unsigned>(::getpid()) * 7919u) % count, type);
}

}  // namespace quelby::testing
