#include "panestream-helper/clipboard_thread.hpp"

namespace quelby::panestream {

// No clipboard command is handled yet, so every request is dropped; the queue still drains and
// the thread ends with it.
void clipboard_thread(std::shared_ptr<ClipboardQueue> queue) {
  while (auto request = queue->receive()) {
  }
}

}  // namespace quelby::panestream
