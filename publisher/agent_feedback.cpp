/*
 * Receives JSON datagrams about an agent's actions on a Unix socket in a private folder and turns
 * the fresh ones into messages for the caller's publish hook. One reader thread carries each
 * datagram through parsing, the filling in of a missing point, and the check and scaling against
 * the target that the hooks give for its display. Whatever fails a step is dropped without a reply
 * and the next datagram is read. Starting takes the lock before it touches the socket's name, and
 * the function handed back to the caller undoes the start.
 */
#include "publisher/agent_feedback.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "publisher/publisher_log.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

// Both expiries count from the action's own time, not from its relaying. An action at 9000 relayed
// at 9900 expires at 10200, so it has 300 ms left.
constexpr std::int64_t expiry_ms = 1'200;
constexpr std::int64_t hint_expiry_ms = 10'000;
constexpr std::int64_t max_age_ms = 1'000;
constexpr std::int64_t max_ahead_ms = 250;
constexpr const char* socket_name = "computer-feedback.sock";
// Held by the publisher that owns the socket's name, from before its probe to after its stop has
// removed the name: the probe, the removal of a stale socket and the bind are then one step to every
// other publisher of the account, so none removes a socket another has just bound, and a stop never
// removes the name of one that started since.
constexpr const char* lock_name = "computer-feedback.sock.lock";

bool relayed_event(const std::string& event) {
  return event == "key" || event == "move" || event == "type" || event == "click" || event == "browser_step";
}

// A path as long as `sun_path` is refused too, since the copy needs one more byte for the
// terminating null.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A private folder of the user's own, made when missing.
bool usable_folder(const std::filesystem::path& folder) {
  // Every folder made on the way is the user's alone whatever the umask.
  (void)platform::create_folders_with_mode(folder, 0700);
  // The outcome of making the folder is not looked at, because this check decides: `lstat` does
  // not follow a link, so a link to a folder is refused, as is a folder of another user.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

// Missing and null fields keep their defaults, while a field of the wrong type throws inside the
// lambdas and discards the whole datagram. Text that is not JSON gives a discarded value instead
// of throwing, and that is no object either.
std::optional<AgentFeedback> parse_agent_feedback(const std::string& datagram) {
  auto message = json::parse(datagram, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  AgentFeedback action;
  try {
    auto text = [&](const char* key, std::string& out) {
      if (auto it = message.find(key); it != message.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto number = [&](const char* key, double& out) {
      if (auto it = message.find(key); it != message.end() && !it->is_null()) out = it->get<double>();
    };
    auto point = [&](const char* key, std::optional<double>& out) {
      if (auto it = message.find(key); it != message.end() && !it->is_null()) out = it->get<double>();
    };
    text("type", action.type);
    text("event", action.event);
    point("x", action.x);
    point("y", action.y);
    if (auto it = message.find("time_ms"); it != message.end() && !it->is_null()) {
      // Checked by hand because the library would convert 1.5 to 1 without an error.
      if (!it->is_number_integer()) return std::nullopt;
      action.time_ms = it->get<std::int64_t>();
    }
    text("display_id", action.display_id);
    number("origin_x", action.origin_x);
    number("origin_y", action.origin_y);
    number("screen_width", action.screen_width);
    number("screen_height", action.screen_height);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return action;
}

// An action with both coordinates is remembered, and a later "type" or "key" without them borrows
// that point, unless it names another display. The screen's origin and size come along, since the
// point can only be scaled against the screen it was given with. The action keeps its own event
// and time.
AgentFeedback FeedbackPoint::fill(AgentFeedback action) {
  std::lock_guard lock(mu_);
  if (action.x && action.y) {
    last_ = action;
    return action;
  }
  if ((action.event == "type" || action.event == "key") && last_ &&
      (action.display_id.empty() || action.display_id == last_->display_id)) {
    action.x = last_->x;
    action.y = last_->y;
    action.display_id = last_->display_id;
    action.origin_x = last_->origin_x;
    action.origin_y = last_->origin_y;
    action.screen_width = last_->screen_width;
    action.screen_height = last_->screen_height;
  }
  return action;
}

std::optional<std::string> feedback_payload(const AgentFeedback& action, const FeedbackTarget& target,
                                            std::int64_t now_ms) {
  // An action older than the target's last change is dropped, as its point would be measured
  // against a rectangle that came later.
  if (!target.ready || action.time_ms < target.changed_ms) return std::nullopt;
  // With now at 10000, times from 9000 to 10250 pass.
  if (now_ms - action.time_ms > max_age_ms || action.time_ms > now_ms + max_ahead_ms) return std::nullopt;
  if (!relayed_event(action.event)) return std::nullopt;
  json message = {{"type", "agent_feedback"},
                  {"event", action.event},
                  {"window", target.window},
                  {"generation", target.generation},
                  {"track_sid", target.sid},
                  {"expires_at_ms", action.time_ms + expiry_ms},
                  {"origin", "agent"}};
  // An action still without a point is published with neither a position nor a hint.
  if (action.x && action.y) {
    double left = target.window != 0 ? target.x : action.origin_x;
    double top = target.window != 0 ? target.y : action.origin_y;
    double width = target.window != 0 ? target.w : action.screen_width;
    double height = target.window != 0 ? target.h : action.screen_height;
    if (!(width > 0) || !(height > 0)) return std::nullopt;
    double nx = (*action.x - left) / width, ny = (*action.y - top) / height;
    if (!std::isfinite(nx) || !std::isfinite(ny)) return std::nullopt;
    // For a window at x 100 of width 400, an action at 300 gives 0.5, and one at 600 gives 1.25,
    // which is outside and leads to a hint instead of a position.
    if (nx >= 0 && nx <= 1 && ny >= 0 && ny <= 1) {
      message["nx"] = nx;
      message["ny"] = ny;
    } else if (target.window == 0) {
      return std::nullopt;
    } else {
      std::uint32_t under = 0;
      double smallest = 0;
      for (const auto& w : target.windows) {
        if (!(w.width > 0) || !(w.height > 0)) continue;
        // Right and bottom edges are left out, so a point on the border of two adjoining windows
        // counts for one of them.
        if (*action.x < w.x || *action.x >= w.x + w.width || *action.y < w.y || *action.y >= w.y + w.height) continue;
        double area = w.width * w.height;
        // The smallest window holding the point wins, and the earlier one on a tie. With none
        // found the hint carries window 0.
        if (under == 0 || area < smallest) {
          under = w.id;
          smallest = area;
        }
      }
      message["hint"] = {{"window", under}, {"expires_at_ms", action.time_ms + hint_expiry_ms}};
    }
  }
  return message.dump();
}

std::function<void()> start_agent_feedback(const std::filesystem::path& folder, AgentFeedbackHooks hooks) {
  // Every failure returns this empty function, so the caller can call the result without checking
  // it.
  auto off = [] {};
  if (folder.empty() || !usable_folder(folder)) return off;
  const auto path = folder / socket_name;
  auto address = socket_address(path);
  if (!address) return off;

  // Another publisher starting, listening or stopping here keeps the name.
  auto owner = platform::FileLock::try_acquire(folder / lock_name, platform::LockKind::exclusive);
  if (!owner) {
    if (owner.error().code == platform::win_error::lock_violation)
      log_line("agent feedback: another publisher holds " + path.string());
    else
      log_line("agent feedback: cannot lock " + (folder / lock_name).string() + ": " + owner.error().message);
    return off;
  }
  int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return off;
  // Connecting a datagram socket sends nothing. It is refused when the name was left behind by a
  // socket since closed, which tells a stale name from a live one.
  bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0;
  ::close(probe);
  if (answered) {
    log_line("agent feedback: another publisher listens on " + path.string());
    return off;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    // Anything but a socket under this name is left in place, and listening is given up.
    if (!S_ISSOCK(info.st_mode)) return off;
    if (::unlink(path.c_str()) != 0) return off;
  }

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return off;
  // Nobody else can reach into the private folder, so the socket's own mode can follow the bind.
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0) {
    ::close(fd);
    return off;
  }
  if (!hooks.now_ms) {
    hooks.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }

  // Shared by the reader and the stop function, so the descriptor and the lock outlast whichever
  // finishes first.
  struct Listener {
    int fd;
    platform::FileLock owner;
    std::atomic<bool> stopping{false};
    std::thread reader;
  };
  auto listener = std::make_shared<Listener>(fd, std::move(*owner));
  listener->reader = std::thread([listener, hooks = std::move(hooks)] {
    FeedbackPoint point;
    char buffer[max_feedback_datagram];
    for (;;) {
      ssize_t n = ::recv(listener->fd, buffer, sizeof(buffer), 0);
      // Looked at before the result, because the shutdown wakes the read with no data.
      if (listener->stopping) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto action = parse_agent_feedback(std::string(buffer, static_cast<size_t>(n)));
      if (!action) continue;
      auto filled = point.fill(*action);
      if (!hooks.target || !hooks.publish) continue;
      if (auto payload = feedback_payload(filled, hooks.target(filled.display_id), hooks.now_ms())) {
        hooks.publish(*payload);
      }
    }
  });
  return [listener, path] {
    // Only the first call stops the listener. The reader is joined before the descriptor is
    // closed, so it never reads from a reused number, and the lock goes last, after the name is
    // removed. A hook must not call this: it runs on the reader, which cannot join itself.
    if (listener->stopping.exchange(true)) return;
    ::shutdown(listener->fd, SHUT_RDWR);
    if (listener->reader.joinable()) listener->reader.join();
    ::close(listener->fd);
    ::unlink(path.c_str());
    listener->owner.unlock();
  };
}

}  // namespace quelby::publisher
