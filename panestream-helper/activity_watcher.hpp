// Starts, once per process, the thread that raises last_input_mark for input that a person makes
// at the machine (not for input that XTEST clients such as the helper inject). The first call
// returns once the watcher is on or has failed, or after a short bound.
#pragma once

namespace quelby::panestream {

void ensure_activity_watcher();

}  // namespace quelby::panestream
