// What a program a test waits for is doing, told when the wait runs out: a program that stopped
// saying anything while the machine stayed busy leaves nothing in its log to say where it hangs.
// Each process of its tree is told thread by thread, as the kernel shows it (state, where it
// sleeps, the call it is in and what the call's descriptor is), and the program itself with the
// stacks of its threads where a debugger is installed.
#pragma once

#include <sys/types.h>

#include <string>

namespace quelby::testing {

// The tree below and including `pid`, as text for a failure's message; "" once it has ended.
std::string what_the_process_tree_is_doing(pid_t pid);

}  // namespace quelby::testing
