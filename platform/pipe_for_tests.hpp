// What tests of the pipe facility look at beside its results: how often the kernel's whole table of
// Unix sockets was read, so that a test can show a pipe's lookup costs nothing of what other
// accounts listen on.
#pragma once

#include <cstdint>

namespace quelby::platform {

// How many times this process read the kernel's table of Unix sockets (every socket of the machine).
std::uint64_t unix_socket_table_reads();

}  // namespace quelby::platform
