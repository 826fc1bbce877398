// Work done in a forked child to which the kernel refuses its socket diagnostics, as a locked-down
// machine (a filter on system calls, a kernel without the diagnostics) would.
#pragma once

#include <functional>

#include "testing/test_fork.hpp"

namespace quelby::testing {

// Makes every later attempt of the calling process, and of what it execs, to open a netlink socket
// fail with EPERM; false when the filter could not be installed. Two prctl calls over a filter on
// the stack: a child forked beside threads may call it before it execs.
bool refuse_socket_diagnostics();

// Runs `work` in a forked child where every attempt to open a netlink socket fails with EPERM, and
// returns its exit code; 90 when the child could not install the filter. `runs` says what `work`
// runs (testing/test_fork.hpp).
int run_without_socket_diagnostics(const std::function<int()>& work, ChildRuns runs = ChildRuns::test_code);

}  // namespace quelby::testing
