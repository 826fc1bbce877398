// A table of mounts past the cap the program reads it within, for tests of its readers: mounts
// stacked on one point in a mount namespace of the test's own (they go with it).
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "platform/proc_tables.hpp"

namespace quelby::testing {

// Stacks mounts on one point below `base` (made here, a tmpfs of this process's own mount namespace)
// until the table of mounts is past the cap the program's reader reads it within. Each line names its point in full: a long one fills the cap with fewer mounts. False
// where the mounts cannot be made.
inline bool fill_the_mount_table_past_its_cap(const std::string& base) {
  if (::mkdir(base.c_str(), 0700) != 0 || ::mount("many", base.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
  std::string point = base;
  for (int part = 0; part < 4; ++part) {
    point += "/" + std::string(240, static_cast<char>('p' + part));
    if (::mkdir(point.c_str(), 0700) != 0) return false;
  }
  // Read without the program's time limit: only the cap may stop it, so that a starved machine
  // stops stacking no sooner than the program's reader finds the table past it.
  const auto unbounded = std::chrono::steady_clock::time_point::max();
  for (int made = 0; platform::read_proc_table("/proc/self/mountinfo", unbounded).whole; made += 500) {
    if (made > 90000) return false;
    for (int more = 0; more < 500; ++more)
      if (::mount("m", point.c_str(), "tmpfs", MS_NOSUID, "size=4k") != 0) return false;
  }
  return true;
}

}  // namespace quelby::testing
