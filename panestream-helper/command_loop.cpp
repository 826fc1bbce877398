#include "panestream-helper/command_loop.hpp"

#include "panestream-helper/commands.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "panestream-helper/dispatch.hpp"
#include "panestream-helper/line_protocol.hpp"
#include "panestream-helper/output.hpp"
#include "platform/bounded_log.hpp"
#include "platform/x11_reply_bound.hpp"

namespace quelby::panestream {
namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// How long the shutdown waits for the input worker to let go of held keys and buttons.
constexpr auto release_wait = std::chrono::seconds(2);

void write_error(std::string_view text) {
  write_line({{"type", "error"}, {"error", text}});
}

void handle_line(HelperState& state, const LineReader::Line& line) {
  if (line.too_long) {
    write_error(bad_request_text);
    return;
  }
  nlohmann::json command;
  std::string name;
  switch (parse_command_line(line.bytes, command, name)) {
    case LineKind::empty:
      return;
    case LineKind::bad_request:
      write_error(bad_request_text);
      return;
    case LineKind::command:
      break;
  }
  if (auto result = dispatch_command(state, name, command); !result) write_error(result.error());
}

void cancel_current_paste(HelperState& state) {
  handle_cancel_paste(state, nlohmann::json::object());
}

void release_held_input(HelperState& state) {
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  const auto deadline = std::chrono::steady_clock::now() + release_wait;
  if (!state.input.send(InputJob{InputJobKind::release, nlohmann::json::object(), nullptr, released})) return;
  done.wait_until(deadline);
}

void stop_clipboard_thread(HelperState& state) {
  auto slot = std::make_shared<ClipboardReplySlot>();
  slot->answered = true;  // dropped unrun, so no result line follows
  state.clipboard.send(ClipboardRequest{"clipboard_stop", nlohmann::json::object(), std::move(slot)});
}

// A helper without its worker threads cannot serve: that ends the process.
template <class Body>
void start_detached(const char* name, Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    std::cerr << "panestream-helper: cannot start the " << platform::outside_text(name) << ": "
              << platform::outside_text(error.what()) << '\n'
              << std::flush;
    std::abort();
  }
}

}  // namespace

bool LineReader::fill() {
  if (ended_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + read_chunk);
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + old_size, read_chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      buffer_.resize(old_size);
      ended_ = true;
      return false;
    }
    buffer_.resize(old_size + static_cast<std::size_t>(got));
    return true;
  }
}

std::optional<LineReader::Line> LineReader::next() {
  bool too_long = false;
  std::size_t scanned = 0;  // bytes after start_ known to hold no line feed
  for (;;) {
    const auto feed = buffer_.find('\n', start_ + scanned);
    if (feed != std::string::npos) {
      Line line;
      line.too_long = too_long || feed - start_ > limit_;
      if (!line.too_long) line.bytes = buffer_.substr(start_, feed - start_);
      start_ = feed + 1;
      return line;
    }
    if (buffer_.size() - start_ > limit_) {
      // Keep nothing of an overlong line; only its end is still to be found.
      too_long = true;
      buffer_.clear();
      start_ = 0;
    }
    scanned = buffer_.size() - start_;
    if (!fill()) {
      if (!too_long && start_ == buffer_.size()) return std::nullopt;
      Line line;
      line.too_long = too_long;
      if (!too_long) line.bytes = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      return line;
    }
  }
}

void run_command_loop(int fd, HelperState& state) {
  LineReader reader(fd, command_line_limit);
  while (auto line = reader.next()) handle_line(state, *line);
}

void close_cast(HelperState& state) {
  if (state.cast) {
    state.cast->stop();
    state.cast.reset();
  }
  if (state.session_watcher) {
    state.session_watcher->stop();
    state.session_watcher.reset();
  }
}

void shut_down(HelperState& state) {
  cancel_current_paste(state);
  release_held_input(state);
  stop_clipboard_thread(state);
  close_cast(state);
}

int panestream_helper_main() {
  // A reader that has gone must not end the helper; failed writes are ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the first connection to the display and for the helper's whole life: the desktop, the
  // injector, the clipboard and the activity watch all wait for the display's answers on threads
  // of their own, and another program holding it would hold the session with them.
  const auto bound = platform::end_process_when_display_held("", "panestream-helper", 1);

  auto [input_sender, input_queue] = make_job_queue<InputJob>();
  start_detached("input worker", [queue = input_queue] { input_worker(queue); });
  auto [clipboard_sender, clipboard_queue] = make_job_queue<ClipboardRequest>();
  start_detached("clipboard thread", [queue = clipboard_queue] { clipboard_thread(queue); });

  {
    HelperState state{std::move(input_sender), std::make_shared<CurrentPaste>(), std::move(clipboard_sender),
                      nullptr, nullptr, nullptr};
    run_command_loop(STDIN_FILENO, state);
    shut_down(state);
  }
  return 0;
}

}  // namespace quelby::panestream
