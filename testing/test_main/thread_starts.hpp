// What started each thread of a test program, for the check of threads a test leaves behind: the
// program's every thread start passes through here, which notes, by the new thread's id, the code it
// runs (a C++ thread's callable by its type, which names the function that made it; otherwise the
// start routine's symbol) and the thread that started it.
#pragma once

#include <optional>
#include <string>

namespace quelby::testing {

// What started the running thread `id`, if it was started through pthread_create since the program
// began and has not returned from its start routine.
std::optional<std::string> what_started_thread(long id);

}  // namespace quelby::testing
