/*
 * Drains the C++ and C output buffers before _exit, which runs no atexit handlers and flushes no
 * stdio.
 */
#include "platform/process_exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quelby::platform {

void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  // Null covers every open output stream, not stdout alone.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace quelby::platform
