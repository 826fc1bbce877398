#include "host/cell/cell_runtime_follow.hpp"
#include "host/cell/cell_supervisor.hpp"

namespace quelby::cell {

// The voice services and the runtime follow loop register their bodies here once they exist;
// until then the supervisor runs its loop alone.
SupervisorThreads default_supervisor_threads() {
  SupervisorThreads threads;
  threads.runtime_follow = cell_runtime_follow_thread;
  return threads;
}

}  // namespace quelby::cell
