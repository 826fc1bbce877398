#include "panestream-helper/input_worker.hpp"

namespace quelby::panestream {

// Nothing is injected yet, so nothing is ever held down: a release is acknowledged at once and
// other jobs have no effect.
void input_worker(std::shared_ptr<InputQueue> queue) {
  while (auto job = queue->receive()) {
    if (job->kind == InputJobKind::release && job->released) job->released->set_value();
  }
}

}  // namespace quelby::panestream
