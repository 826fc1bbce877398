// How a program of this project ends once its work is done.
#pragma once

namespace quelby::platform {

// Ends this process with `status` without destroying the objects of static storage. Threads the
// program left running (a status read that hangs, a wait on a child, a peer's queue) may still be
// using them; destroying them under those threads corrupted the heap as the process ended. The
// standard streams are flushed first, and under the leak checker its check runs here, since the
// normal end of the process (where it would run) is skipped.
[[noreturn]] void end_process(int status);

}  // namespace quelby::platform
