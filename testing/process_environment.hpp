// What a process was started with, as /proc shows it: the tests tell the processes their own test
// started from those of the same programs the tests beside it run by an entry only they hand on
// (a machine root, a private display's home).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace quelby::testing {

// Whether the starting environment of the process /proc shows as `shown` holds `entry`
// ("NAME=value") whole. A process gone or another account's holds none; so does a zombie, whose
// environment reads empty, as it runs nothing any more.
inline bool environment_holds(pid_t shown, std::string_view entry) {
  const int fd = ::open(("/proc/" + std::to_string(shown) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string environment;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) environment.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', at), environment.size());
    if (std::string_view(environment).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace quelby::testing
