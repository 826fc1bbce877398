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
  bool answered_now() {
    std::lock_guard lock(mutex);
    return answered;
  }
};

struct ClipboardRequest {
  std::string name;
  nlohmann::json command;
  std::shared_ptr<ClipboardReplySlot> reply;
};

using ClipboardQueue = JobQueue<ClipboardRequest>;
using ClipboardSender = JobSender<ClipboardRequest>;

// The request id text of a clipboard command: a string as it is, null or absent empty, anything
// else its JSON text; NUL removed, at most 64 characters.
std::string clipboard_request_id(const nlohmann::json& command);
// Writes the one "clipboard_result" of a request, unless it has been answered already.
void answer_clipboard_request(ClipboardReplySlot& slot, const nlohmann::json& reply);
// Starts the request's time-out and queues it ("unavailable" at once when the thread has ended).
void hand_off_clipboard_request(ClipboardSender& sender, std::string name, const nlohmann::json& command);

// The thread's body, run until its queue closes. A request whose slot is already answered is
// dropped without running.
void clipboard_thread(std::shared_ptr<ClipboardQueue> queue);

}  // namespace quelby::panestream
