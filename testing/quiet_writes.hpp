// A test writes into pipes whose reader may be gone first: a program's standard input (it may end,
// or stop reading at a cap, before all of it is written), a line the code under test refuses and
// returns from. Such a write raises SIGPIPE, which the shared test main counts as a failure of the
// test (its default would end the whole program). These writes, the product's own, answer EPIPE
// and raise nothing; the signal stays blocked only in the writing thread and only for the write.
// On a socket, send with MSG_NOSIGNAL does the same.
#pragma once

#include "platform/quiet_writes.hpp"

namespace quelby::testing {

using platform::write_all_without_sigpipe;
using platform::write_without_sigpipe;

}  // namespace quelby::testing
