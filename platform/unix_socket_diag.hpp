// Reading the kernel's socket diagnostics answer about Unix sockets, one datagram at a time. Kept
// apart from the netlink exchange in pipe.cpp so that the reading can be checked on any bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "platform/pipe.hpp"

namespace quelby::platform {

enum class UnixDiagRead {
  more,     // every message of the datagram was read; the answer goes on in the next one
  done,     // the kernel said the list ends here
  visited,  // a visit answered true
  failed,   // the kernel reported an error, or the datagram is not well formed
};

// Visits each socket of one datagram of the answer that is bound to a file. A message or attribute
// whose length does not fit the bytes left fails the whole answer rather than skipping sockets:
// callers decide from the list whether a name is served, so a list read in part would mislead them.
UnixDiagRead read_unix_diag_datagram(std::span<const std::byte> datagram,
                                     const std::function<bool(const BoundUnixSocket&)>& visit);

}  // namespace quelby::platform
