// A loopback TCP port (or UDP port, with SOCK_DGRAM) for a server a test starts later (often in another program), kept from every
// other test running beside it. A port taken from the kernel with bind(0) and closed again is free
// only for a moment: any outgoing connection of a neighbouring test may be given it as its own
// port, and another test asking the same way may be told the same number. The ports handed out here
// lie below the kernel's range for outgoing connections, and each is held by a lock file for the
// rest of the test program's life, so two test programs never share one.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quelby::testing {

inline std::uint16_t reserve_loopback_port(int type = SOCK_STREAM) {
  constexpr unsigned first = 20000;
  constexpr unsigned count = 12000;  // up to 31999, below the outgoing range's usual start of 32768
  const std::string folder = "/tmp/quelby-test-ports";
  ::mkdir(folder.c_str(), 01777);
  const unsigned start = (static_cast<unsigned>(::getpid()) * 7919u) % count;
  for (unsigned i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
    const std::string lock_path = folder + "/" + std::to_string(port);
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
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
    if (binds) return port;  // the lock stays held until the program ends
    ::close(lock);
  }
  throw std::runtime_error("no loopback port is free for a test server");
}

}  // namespace quelby::testing
