// A process id no process holds: one a child of this test was reaped of a moment ago. The table
// hands its ids out in turn and comes round to one only after all the others, so of its free ids
// this one is the last it gives again; an id merely seen free along the table may be the very next
// one it hands out, given away on a busy machine before the test is done with it. Another process
// can still be given it (the table is the machine's): a test that needs it free checks that at the
// moment it matters.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {

// The id as /proc shows it (what stores and sweeps judge names by; under an outer /proc it is not
// fork()'s), or -1 where no child could be made. The child lives until its id is read.
inline pid_t an_id_just_freed() {
  const pid_t child = fork_test_child(ChildRuns::test_code);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  if (child < 0) return -1;
  const pid_t shown = quelby::platform::shown_id_of_own(child, quelby::platform::proc_table_view());
  signal_own_child(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return shown > 0 ? shown : -1;
}

}  // namespace quelby::testing
