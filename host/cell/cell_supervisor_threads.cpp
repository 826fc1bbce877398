#include "host/cell/cell_supervisor.hpp"

namespace quelby::cell {

// The voice services and the runtime follow loop register their bodies here once they exist;
// until then the supervisor runs its loop alone.
SupervisorThreads default_supervisor_threads() { return {}; }

}  // namespace quelby::cell
