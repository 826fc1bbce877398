// Answers of the helper matched to the calls waiting for them by request id: each call waits on
// a slot of its own for at most its time limit; an answer that finds no waiting call is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "publisher/helper_wire.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

class HelperReplies {
 public:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<HelperMsg> msg;
  };

  std::shared_ptr<Slot> expect(const std::string& id) {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(mu_);
    waiting_[id] = slot;
    return slot;
  }
  void forget(const std::string& id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  }
  // Never blocks: the slot is taken out before the answer is put in.
  void resolve(const HelperMsg& msg) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(msg.request_id);
      if (it == waiting_.end()) return;
      slot = it->second;
      waiting_.erase(it);
    }
    std::lock_guard lock(slot->mu);
    slot->msg = msg;
    slot->cv.notify_all();
  }
  // The answer, or none when the limit passed first (the registration is then removed).
  std::optional<HelperMsg> wait(const std::string& id, const std::shared_ptr<Slot>& slot,
                                std::chrono::milliseconds limit) {
    std::unique_lock lock(slot->mu);
    if (slot->cv.wait_until(lock, platform::deadline_after(limit), [&] { return slot->msg.has_value(); })) return slot->msg;
    lock.unlock();
    forget(id);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> waiting_;
};

}  // namespace quelby::publisher
