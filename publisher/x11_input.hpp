// Viewer input for the X11 source: the queue between the viewers and the one injecting task, the
// keysym names handed to xdotool, and pointer and button injection through XTEST.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "publisher/viewer_input.hpp"

struct xcb_connection_t;

namespace quelby::publisher {

// The capture target an event was queued for.
struct InputTarget {
  std::uint64_t generation = 0;
  std::uint32_t window = 0;
  int x = 0, y = 0, w = 0, h = 0;
};

struct QueuedInput {
  InputEvent event;
  InputTarget target;
};

inline constexpr std::size_t x11_input_queue_limit = 1024;

class InputQueue {
 public:
  explicit InputQueue(std::size_t limit = x11_input_queue_limit) : limit_(limit) {}
  // False only when the queue was saturated and collapsed to one release.
  bool push(const QueuedInput& input);
  // Empties the queue, leaving one release of everything held.
  void reset();
  // The oldest event; none once closed.
  std::optional<QueuedInput> pop();
  void close();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QueuedInput> events_;
  std::size_t limit_;
  bool closed_ = false;
};

std::string keysym_for(const std::string& key, const std::string& code);
std::string rune_keysym(char32_t code_point);
std::optional<char32_t> typed_rune(const std::string& text);
std::optional<char32_t> type_as_text(bool command_held, const InputEvent& event);
// Whether a keysym name may go to xdotool: viewers' keys are table names, letters and digits,
// "U" code points and plain names, never anything xdotool could read as an option or a chord.
bool safe_keysym(const std::string& keysym);

// The X button for a browser button (0 left, 1 middle, 2 right).
int x_button_for(std::int64_t button);

// Scroll distance not yet turned into wheel clicks; one click per 40 units, at most 20 per event.
struct ScrollAccumulator {
  double x = 0, y = 0;
  struct Clicks {
    int vertical = 0;    // > 0 down (button 5), < 0 up (button 4)
    int horizontal = 0;  // > 0 right (button 7), < 0 left (button 6)
  };
  Clicks add(double dx, double dy);
};

class XInjector {
 public:
  static std::expected<std::unique_ptr<XInjector>, std::string> open(const std::string& display);
  ~XInjector();
  std::expected<void, std::string> move_to(int x, int y);
  std::expected<void, std::string> button(int button, bool pressed);
  std::expected<void, std::string> click(int button);

 private:
  XInjector() = default;
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace quelby::publisher
