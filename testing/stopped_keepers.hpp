// The keepers of a job's programs, stopped as a holder tells them: a job whose keepers never end by
// themselves, so that its leader takes them for lost once its holder dies.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace quelby::testing {

// Reads `count` pairs of ids (a program's, then its keeper's) from `report` and stops each keeper,
// appending the ids to `programs` and `keepers`; false once a pair is not read whole, names no
// process, or its keeper cannot be stopped.
inline bool stop_told_keepers(int report, int count, std::vector<pid_t>& programs, std::vector<pid_t>& keepers) {
  for (int at = 0; at < count; ++at) {
    pid_t ids[2] = {-1, -1};
    if (::read(report, ids, sizeof ids) != static_cast<ssize_t>(sizeof ids) || ids[0] <= 0 || ids[1] <= 0) return false;
    programs.push_back(ids[0]);
    keepers.push_back(ids[1]);
    if (::kill(ids[1], SIGSTOP) != 0) return false;
  }
  return true;
}

}  // namespace quelby::testing
