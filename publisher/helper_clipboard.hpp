// The clipboard backend over panestream-helper: read, set and watch become helper commands, the
// helper's answers find their waiting callers by request id, and its change notices reach the
// clipboard controller.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "publisher/clipboard_controller.hpp"
#include "publisher/helper_replies.hpp"
#include "publisher/helper_wire.hpp"

namespace quelby::publisher {

class HelperClipboard final : public ClipboardBackend {
 public:
  using Send = std::function<std::expected<void, std::string>(const nlohmann::json& command)>;
  explicit HelperClipboard(Send send) : send_(std::move(send)) {}

  ClipboardCaps caps() override { return {true, true, true, {"clipboard"}}; }
  // The helper source owns the helper.
  void close() override {}
  std::expected<std::string, ClipboardFailure> read(const std::string& selection,
                                                    std::chrono::milliseconds limit) override;
  std::expected<void, ClipboardFailure> set(const std::string& text, std::chrono::milliseconds limit) override;
  std::expected<void, ClipboardFailure> set_watch(bool on, std::function<void()> on_change,
                                                  std::chrono::milliseconds limit) override;
  // A "clipboard_result" or "clipboard_changed" line of the helper; never blocks.
  void deliver(const HelperMsg& msg);

 private:
  std::expected<HelperMsg, ClipboardFailure> request(nlohmann::json command, std::chrono::milliseconds limit);

  Send send_;
  std::mutex mu_;
  std::uint64_t next_ = 0;
  HelperReplies replies_;
  std::function<void()> on_change_;
};

}  // namespace quelby::publisher
