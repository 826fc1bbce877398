// What every capture source shares about viewer input: the input event, the book of held keys
// and buttons, the clipboard text check, the control lease that lets one viewer control at a
// time, and the gate on who may send input at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelby::publisher {

struct InputEvent {
  std::string text, kind, action;
  std::int64_t button = 0;
  double nx = 0, ny = 0, dx = 0, dy = 0;
  std::string key, code;
  bool typed = false;
};

std::optional<InputEvent> parse_input_event(const std::string& payload);
std::string encode_input_event(const InputEvent& event);

// "kind" of a JSON object payload, or empty.
std::string data_kind(const std::string& payload);
bool is_controlled_kind(const std::string& kind);
bool allow_view_only_data(const std::string& payload);
// Well-formed UTF-8: no overlong forms, surrogates or values past the last code point.
bool is_valid_utf8(const std::string& text);
// At most 8192 bytes of valid UTF-8 without NUL.
bool valid_clipboard_text(const std::string& text);

class InputState {
 public:
  // The events to inject for `event`, in order.
  std::vector<InputEvent> apply(const InputEvent& event);
  bool command_held();

 private:
  std::mutex mutex_;
  std::map<std::string, InputEvent> keys_;
  std::map<std::int64_t, InputEvent> buttons_;
};

class ControlLease {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ControlLease(std::chrono::milliseconds ttl = std::chrono::milliseconds(0)) : ttl_(ttl) {}
  // Allowed, and the identity whose idle lease was taken over (empty when none).
  std::pair<bool, std::string> allow(const std::string& identity, const std::string& kind, Clock::time_point now);
  std::string current_owner();
  void touch(const std::string& identity, Clock::time_point now);
  bool release(const std::string& identity);

 private:
  std::mutex mutex_;
  std::string owner_;
  Clock::time_point last_input_{};
  std::chrono::milliseconds ttl_;
};

// A viewer may send input when its identity begins with "viewer-" and its attributes give
// `quelby.control` "v1" or carry no `quelby.cid` at all.
bool passes_control_rule(const std::string& identity, const std::map<std::string, std::string>& attributes);

}  // namespace quelby::publisher
