// What a software agent does on the shared desktop, as its runtime reports each action over a
// local datagram socket, turned into short-lived "agent_feedback" messages for the viewers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelby::publisher {

inline constexpr size_t max_feedback_datagram = 1024;

struct AgentFeedback {
  std::string type, event;
  std::optional<double> x, y;
  std::int64_t time_ms = 0;
  std::string display_id;
  double origin_x = 0, origin_y = 0, screen_width = 0, screen_height = 0;
};
std::optional<AgentFeedback> parse_agent_feedback(const std::string& datagram);

struct FeedbackWindow {
  std::uint32_t id = 0;
  std::string app, title;
  double x = 0, y = 0, width = 0, height = 0;
};

// Where the captured picture is, for one action.
struct FeedbackTarget {
  std::string sid;
  std::uint32_t window = 0;
  std::uint64_t generation = 0;
  std::int64_t changed_ms = 0;
  double x = 0, y = 0, w = 0, h = 0;
  bool ready = false;
  std::vector<FeedbackWindow> windows;
};

// The last pointed action: typing and key presses without a point of their own happen there.
class FeedbackPoint {
 public:
  AgentFeedback fill(AgentFeedback action);

 private:
  std::mutex mu_;
  std::optional<AgentFeedback> last_;
};

std::optional<std::string> feedback_payload(const AgentFeedback& action, const FeedbackTarget& target,
                                            std::int64_t now_ms);

struct AgentFeedbackHooks {
  std::function<FeedbackTarget(const std::string& display_id)> target;
  // To every viewer, lossy.
  std::function<void(const std::string& payload)> publish;
  std::function<std::int64_t()> now_ms;
};

// Listens on "computer-feedback.sock" in `folder`; the returned function stops and removes the
// socket. Feedback stays off (and the function does nothing) without a usable folder, when
// another publisher answers on the socket, or when something other than a socket is in the way.
std::function<void()> start_agent_feedback(const std::filesystem::path& folder, AgentFeedbackHooks hooks);

}  // namespace quelby::publisher
