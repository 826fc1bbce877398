#include "publisher/helper_clipboard.hpp"

#include <nlohmann/json.hpp>

namespace quelby::publisher {

std::expected<HelperMsg, ClipboardFailure> HelperClipboard::request(nlohmann::json command,
                                                                    std::chrono::milliseconds limit) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = "clip-" + std::to_string(++next_);
  }
  auto slot = replies_.expect(id);
  command["request_id"] = id;
  if (!send_ || !send_(command)) {
    replies_.forget(id);
    return std::unexpected(ClipboardFailure{"unavailable", ""});
  }
  auto answer = replies_.wait(id, slot, limit);
  if (!answer) return std::unexpected(ClipboardFailure{"timeout", ""});
  if (!answer->ok) return std::unexpected(ClipboardFailure{answer->reason, answer->help});
  return *answer;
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
    replies_.resolve(msg);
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
