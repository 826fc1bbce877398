// The C library's table of the environment read as its getenv reads it, for a test program that
// gives itself a getenv of its own (the libraries it loads call that one in place of the C
// library's) to watch which variables they read and on which thread.
#pragma once

#include <cstring>

extern char** environ;

namespace quelby::testing {

// The value of `name` in the table, or null where it is not set.
inline char* value_in_environment_table(const char* name) {
  const std::size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  return nullptr;
}

}  // namespace quelby::testing
