// The clipboard thread: one thread that owns every clipboard access and answers each clipboard
// command with exactly one "clipboard_result" line. Its queue is fed only by the main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "panestream-helper/job_queue.hpp"

namespace quelby::panestream {

// Shared between the clipboard thread and the request's timeout, so that whichever comes first
// answers and the other stays silent.
struct ClipboardReplySlot {
  std::string request_id;
  std::mutex mutex;
  bool answered = false;

  // True for the one caller that gets to answer.
  bool claim() {
    std::lock_guard lock(mutex);
    return !std::exchange(answered, true);
  }
};

struct ClipboardRequest {
  std::string name;
  nlohmann::json command;
  std::shared_ptr<ClipboardReplySlot> reply;
};

using ClipboardQueue = JobQueue<ClipboardRequest>;
using ClipboardSender = JobSender<ClipboardRequest>;

// The thread's body, run until its queue closes. A request whose slot is already answered is
// dropped without running.
void clipboard_thread(std::shared_ptr<ClipboardQueue> queue);

}  // namespace quelby::panestream
