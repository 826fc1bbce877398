#include "publisher/helper_clipboard.hpp"

#include <nlohmann/json.hpp>

namespace quelby::publisher {

std::expected<HelperMsg, ClipboardFailure> HelperClipboard::request(nlohmann::json command,
                                                                    std::chrono::milliseconds limit) {
  auto reply = std::make_shared<Reply>();
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = "clip-" + std::to_string(++next_);
    pending_[id] = reply;
  }
  struct Unregister {
    HelperClipboard* self;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(self->mu_);
      self->pending_.erase(id);
    }
  } unregister{this, id};
  command["request_id"] = id;
  if (!send_ || !send_(command)) return std::unexpected(ClipboardFailure{"unavailable", ""});
  std::unique_lock lock(reply->mu);
  if (!reply->cv.wait_for(lock, limit, [&] { return reply->msg.has_value(); })) {
    return std::unexpected(ClipboardFailure{"timeout", ""});
  }
  if (!reply->msg->ok) return std::unexpected(ClipboardFailure{reply->msg->reason, reply->msg->help});
  return *reply->msg;
}

std::expected<std::string, ClipboardFailure> HelperClipboard::read(const std::string& selection,
                                                                   std::chrono::milliseconds limit) {
  if (selection != "clipboard") return std::unexpected(ClipboardFailure{"unsupported", ""});
  auto answer = request({{"cmd", "clipboard_read"}, {"max_bytes", 8192}}, limit);
  if (!answer) return std::unexpected(answer.error());
  return answer->text;
}

std::expected<void, ClipboardFailure> HelperClipboard::set(const std::string& text, std::chrono::milliseconds limit) {
  auto answer = request({{"cmd", "clipboard_set"}, {"text", text}}, limit);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<void, ClipboardFailure> HelperClipboard::set_watch(bool on, std::function<void()> on_change,
                                                                 std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    on_change_ = on ? std::move(on_change) : nullptr;
  }
  auto answer = request({{"cmd", "clipboard_watch"}, {"on", on}}, limit);
  if (!answer) {
    if (on) {
      std::lock_guard lock(mu_);
      on_change_ = nullptr;
    }
    return std::unexpected(answer.error());
  }
  return {};
}

void HelperClipboard::deliver(const HelperMsg& msg) {
  if (msg.type == "clipboard_result") {
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(msg.request_id);
      if (it == pending_.end()) return;
      reply = it->second;
      pending_.erase(it);
    }
    std::lock_guard lock(reply->mu);
    reply->msg = msg;
    reply->cv.notify_all();
  } else if (msg.type == "clipboard_changed") {
    std::function<void()> on_change;
    {
      std::lock_guard lock(mu_);
      on_change = on_change_;
    }
    if (on_change) on_change();
  }
}

}  // namespace quelby::publisher
