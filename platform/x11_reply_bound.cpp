#include "platform/x11_reply_bound.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <xcb/xcb.h>

#include "platform/outside_text.hpp"
#include "platform/x11_connection.hpp"

namespace quelby::platform {

namespace {

// Between two questions of the watch when the last one was answered.
constexpr std::chrono::milliseconds question_interval{200};
// How often the watch looks at the question under way; a look counts the time since the last one,
// at most two slices, so that this process stopped or kept from running adds no more than that.
constexpr std::chrono::milliseconds look_slice{100};

// "10 s", or "400 ms" for a bound of no whole seconds.
std::string spoken(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

struct X11ReplyBound::State {
  // Read from the environment on the thread that makes the watch: its own thread reads none of it.
  X11Opening prepared;
  std::chrono::milliseconds limit{};
  OnEnd on_end;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool ended = false;
  // The connection is being opened: its handshake is a wait for the server like any other.
  bool opening = true;
  // A question (or the opening) is under way, unanswered for `unanswered` so far.
  bool asking = true;
  std::chrono::milliseconds unanswered{0};
  int fd = -1;  // the watch's connection, while it is open
  std::uint64_t answers = 0;
  std::thread looker;
  std::thread asker;

  // Tells the owner once, unless the watch is being ended.
  void end(X11ReplyBoundEnd how) {
    {
      std::lock_guard lock(mutex);
      if (stop || ended) return;
      ended = true;
    }
    on_end(how);
  }

  // The connection's side: opens it, then asks the server where the keyboard's focus is (a core
  // question every server answers at once), one question at a time. Each wait here is bounded
  // from the other side: the looker tells the owner, and the destructor shuts the connection.
  void ask() {
    xcb_connection_t* connection = connect_x11(prepared, nullptr);
    const bool open = connection != nullptr && xcb_connection_has_error(connection) == 0;
    {
      std::lock_guard lock(mutex);
      opening = false;
      if (open) fd = xcb_get_file_descriptor(connection);
    }
    if (!open) {
      if (connection != nullptr) xcb_disconnect(connection);
      end({X11ReplyBoundEnd::Kind::not_opened, "cannot open a connection of its own to the X display"});
      return;
    }
    for (;;) {
      {
        // Ended while the connection was being opened: nothing is asked of it.
        std::lock_guard lock(mutex);
        if (stop) break;
      }
      const auto asked = xcb_get_input_focus(connection);
      xcb_generic_error_t* error = nullptr;
      xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, asked, &error);
      std::free(error);
      const bool answered = reply != nullptr;
      std::free(reply);
      std::unique_lock lock(mutex);
      if (!answered) {
        const bool stopping = stop;
        lock.unlock();
        if (!stopping) end({X11ReplyBoundEnd::Kind::closed, "its connection to the X display was closed"});
        break;
      }
      ++answers;
      asking = false;
      unanswered = std::chrono::milliseconds{0};
      if (changed.wait_for(lock, question_interval, [&] { return stop; })) break;
      asking = true;
    }
    {
      std::lock_guard lock(mutex);
      fd = -1;
    }
    xcb_disconnect(connection);
  }

  // The clock's side: counts how long the question under way has gone unanswered, and tells the
  // owner when that reaches the limit. An answer that has reached this process but is not yet
  // read (its thread kept from running) counts as one.
  void look() {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    while (!stop) {
      changed.wait_for(lock, look_slice, [&] { return stop; });
      if (stop) break;
      const auto now = std::chrono::steady_clock::now();
      const auto step = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(now - last), 2 * look_slice);
      last = now;
      if (!asking || answer_waiting()) continue;
      unanswered += step;
      if (unanswered < limit) continue;
      lock.unlock();
      end({X11ReplyBoundEnd::Kind::held, "the X display answered nothing for " + spoken(limit)});
      return;
    }
  }

  // Under the lock: the connection has something to read (an answer, or its end).
  bool answer_waiting() const {
    if (fd < 0) return false;
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }
};

X11ReplyBound::X11ReplyBound(std::string display, std::chrono::milliseconds limit, OnEnd on_end)
    : state_(std::make_shared<State>()) {
  state_->prepared = prepare_x11_opening(display.empty() ? nullptr : display.c_str());
  state_->limit = limit;
  state_->on_end = std::move(on_end);
  state_->looker = std::thread([state = state_] { state->look(); });
  state_->asker = std::thread([state = state_] { state->ask(); });
}

X11ReplyBound::~X11ReplyBound() {
  bool opening = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    // A question under way waits no longer once the connection is shut.
    if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
    opening = state_->opening;
  }
  state_->changed.notify_all();
  state_->looker.join();
  // A handshake with a held server cannot be cut short from here (its socket is the library's
  // until it returns): that thread finishes by itself, keeping the state it shares.
  if (opening) state_->asker.detach();
  else state_->asker.join();
}

std::uint64_t X11ReplyBound::answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

std::unique_ptr<X11ReplyBound> end_process_when_display_held(const std::string& display, const std::string& program,
                                                             int status, std::chrono::milliseconds limit) {
  return std::make_unique<X11ReplyBound>(display, limit, [program, status](const X11ReplyBoundEnd& end) {
    if (end.kind != X11ReplyBoundEnd::Kind::held) return;
    const std::string line = outside_text(program) + ": another program held the X display (" + outside_text(end.why) +
                             "), and every wait for it would last as long as the hold, so the program ends\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(status);
  });
}

}  // namespace quelby::platform
