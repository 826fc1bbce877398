// The input worker: one thread that injects a remote person's and an agent's input in the order
// of the commands and answers each with an "input" or "grant_input" line. The main thread is the
// only producer of its queue.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "panestream-helper/job_queue.hpp"

namespace quelby::panestream {

enum class InputJobKind { input, grant, paste, release };

// The cancel flag of one paste; the main thread sets it, the worker polls it while typing.
struct PasteCancel {
  std::atomic<bool> cancelled{false};
};

struct InputJob {
  InputJobKind kind = InputJobKind::input;
  // The whole command object ("id", "event" and the rest), as the handler received it.
  nlohmann::json command;
  // Set for paste jobs.
  std::shared_ptr<PasteCancel> paste_cancel;
  // Set for release jobs: fulfilled once every held key and button is up.
  std::shared_ptr<std::promise<void>> released;
  // Input and paste jobs: the "id" names a display ("input_display") instead of a window.
  bool display_target = false;
};

using InputQueue = JobQueue<InputJob>;
using InputSender = JobSender<InputJob>;

// The cancel flag of the paste handed to the worker last; the main thread replaces it while the
// worker polls the flag of the job it runs.
struct CurrentPaste {
  std::mutex mutex;
  std::shared_ptr<PasteCancel> cancel;
};

// The worker's body, run on its own thread until its queue closes.
void input_worker(std::shared_ptr<InputQueue> queue);

}  // namespace quelby::panestream
