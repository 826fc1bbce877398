#include "publisher/x11_clipboard.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "publisher/viewer_input.hpp"
#include "publisher/x11_dial.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto owner_lifetime = std::chrono::minutes(10);
constexpr auto poll_slice = std::chrono::milliseconds(100);

// The selection windows of this process: their own ownership is never a change to report, and a
// delivery to them is not a foreign one. Closed ones are remembered a while (the watch may see
// their notification after they closed), the oldest forgotten first.
std::mutex own_windows_mu;
std::set<std::pair<std::string, std::uint32_t>> own_windows;
std::deque<std::pair<std::string, std::uint32_t>> own_windows_order;
constexpr std::size_t own_windows_kept = 256;

void remember_own_window(const std::string& display, std::uint32_t window) {
  std::lock_guard lock(own_windows_mu);
  if (!own_windows.insert({display, window}).second) return;
  own_windows_order.push_back({display, window});
  if (own_windows_order.size() > own_windows_kept) {
    own_windows.erase(own_windows_order.front());
    own_windows_order.pop_front();
  }
}

struct Atoms {
  xcb_atom_t clipboard = 0, targets = 0, utf8 = 0, incr = 0, property = 0, password_hint = 0;
};

class Session {
 public:
  static std::expected<std::unique_ptr<Session>, std::string> open(const std::string& display,
                                                                    Clock::time_point deadline,
                                                                    std::chrono::milliseconds handshake) {
    std::unique_ptr<Session> session(new Session());
    session->display_ = display;
    auto dialed = dial_x11(display, deadline, handshake);
    if (!dialed) return std::unexpected(dialed.error());
    session->conn_ = *dialed;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(session->conn_));
    session->window_ = xcb_generate_id(session->conn_);
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(session->conn_, XCB_COPY_FROM_PARENT, session->window_, roots.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    auto intern = [&](const char* name) -> xcb_atom_t {
      auto* reply = xcb_intern_atom_reply(
          session->conn_, xcb_intern_atom(session->conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
          nullptr);
      xcb_atom_t atom = reply ? reply->atom : 0;
      std::free(reply);
      return atom;
    };
    auto& a = session->atoms_;
    a.clipboard = intern("CLIPBOARD");
    a.targets = intern("TARGETS");
    a.utf8 = intern("UTF8_STRING");
    a.incr = intern("INCR");
    a.property = intern("QUELBY_CLIPBOARD");
    a.password_hint = intern("x-kde-passwordManagerHint");
    if (!a.clipboard || !a.targets || !a.utf8 || !a.property) return std::unexpected(std::string("x atoms unavailable"));
    remember_own_window(display, session->window_);
    return session;
  }
  ~Session() {
    if (conn_) xcb_disconnect(conn_);
  }

  xcb_connection_t* conn() { return conn_; }
  xcb_window_t window() const { return window_; }
  const Atoms& atoms() const { return atoms_; }
  bool is_own(xcb_window_t w) const {
    std::lock_guard lock(own_windows_mu);
    return own_windows.count({display_, w}) > 0;
  }

  // The next event before the deadline or a cancellation.
  std::expected<xcb_generic_event_t*, std::string> next(Clock::time_point deadline, const std::atomic<bool>* cancel) {
    for (;;) {
      if (auto* event = xcb_poll_for_event(conn_)) return event;
      if (xcb_connection_has_error(conn_)) return std::unexpected(std::string("x11 connection closed"));
      if (cancel && cancel->load()) return std::unexpected(std::string("cancelled"));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("timeout"));
      pollfd pfd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(poll_slice)).count()));
    }
  }

  std::expected<void, std::string> own(xcb_atom_t selection) {
    xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
    auto* reply = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr);
    const bool owned = reply && reply->owner == window_;
    std::free(reply);
    if (!owned) return std::unexpected(std::string("clipboard ownership unavailable"));
    return {};
  }

  struct Value {
    xcb_atom_t type = 0;
    std::uint8_t format = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t bytes_after = 0;
  };
  // Converts the selection to the target; none when the owner gave no value.
  std::expected<std::optional<Value>, std::string> convert(xcb_atom_t selection, xcb_atom_t target,
                                                           std::uint32_t length, Clock::time_point deadline) {
    if (auto* error = xcb_request_check(conn_, xcb_convert_selection_checked(conn_, window_, selection, target,
                                                                            atoms_.property, XCB_CURRENT_TIME))) {
      std::free(error);
      return std::unexpected(std::string("convert selection refused"));
    }
    for (;;) {
      auto event = next(deadline, nullptr);
      if (!event) return std::unexpected(event.error());
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(*event, &std::free);
      if (((*event)->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
      auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(*event);
      if (notify->requestor != window_ || notify->selection != selection) continue;
      if (notify->property == XCB_ATOM_NONE) return std::optional<Value>();
      auto* reply = xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 1, window_, notify->property, XCB_GET_PROPERTY_TYPE_ANY, 0, length), nullptr);
      if (!reply) return std::unexpected(std::string("get property failed"));
      Value value;
      value.type = reply->type;
      value.format = reply->format;
      value.bytes_after = reply->bytes_after;
      auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
      value.bytes.assign(data, data + xcb_get_property_value_length(reply));
      std::free(reply);
      return std::optional<Value>(std::move(value));
    }
  }

  // Answers requests for the owned selections until an error, a stop, or (when asked) the first
  // delivery to another program.
  std::expected<void, std::string> serve(const std::string& text, std::set<xcb_atom_t> owned,
                                         bool stop_after_foreign, Clock::time_point deadline,
                                         const std::atomic<bool>* cancel) {
    for (;;) {
      auto event = next(deadline, cancel);
      if (!event) return std::unexpected(event.error());
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> holder(*event, &std::free);
      const auto type = (*event)->response_type & 0x7F;
      if (type == XCB_SELECTION_CLEAR) {
        owned.erase(reinterpret_cast<xcb_selection_clear_event_t*>(*event)->selection);
        if (owned.empty()) return std::unexpected(std::string("clipboard ownership changed"));
        continue;
      }
      if (type != XCB_SELECTION_REQUEST) continue;
      auto* request = reinterpret_cast<xcb_selection_request_event_t*>(*event);
      xcb_atom_t property = request->property == XCB_ATOM_NONE ? request->target : request->property;
      bool foreign = false;
      if (!owned.count(request->selection)) {
        property = XCB_ATOM_NONE;
      } else if (request->target == atoms_.targets) {
        xcb_atom_t list[] = {atoms_.targets, atoms_.utf8};
        if (auto* error = xcb_request_check(conn_, xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE,
                                                                              request->requestor, property,
                                                                              XCB_ATOM_ATOM, 32, 2, list))) {
          std::free(error);
          return std::unexpected(std::string("clipboard answer failed"));
        }
      } else if (request->target == atoms_.utf8) {
        if (auto* error = xcb_request_check(
                conn_, xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, request->requestor, property,
                                                   atoms_.utf8, 8, static_cast<std::uint32_t>(text.size()),
                                                   text.data()))) {
          std::free(error);
          return std::unexpected(std::string("clipboard answer failed"));
        }
        foreign = !is_own(request->requestor);
      } else {
        property = XCB_ATOM_NONE;
      }
      const auto notify = selection_notify(*request, property);
      if (auto* error = xcb_request_check(conn_, xcb_send_event_checked(conn_, 0, request->requestor, 0,
                                                                       reinterpret_cast<const char*>(&notify)))) {
        std::free(error);
        return std::unexpected(std::string("clipboard notify failed"));
      }
      if (foreign && stop_after_foreign) return {};
    }
  }

 private:
  Session() = default;
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  Atoms atoms_;
};

bool has_xfixes(xcb_connection_t* conn) {
  const auto* ext = xcb_get_extension_data(conn, &xcb_xfixes_id);
  if (!ext || !ext->present) return false;
  xcb_generic_error_t* error = nullptr;
  auto* version = xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 1, 0), &error);
  const bool ok = version && !error;
  std::free(version);
  std::free(error);
  return ok;
}

}  // namespace

bool X11Clipboard::probe() {
  auto session = Session::open(display_, platform::deadline_after(limits_.probe), limits_.handshake);
  const bool ok = session && has_xfixes((*session)->conn());
  xfixes_ = ok;
  return ok;
}

std::expected<std::string, std::string> X11Clipboard::read(const std::string& selection_name,
                                                           std::chrono::milliseconds limit) {
  const auto deadline = platform::deadline_after(limit);
  auto session = Session::open(display_, deadline, limits_.handshake);
  if (!session) return std::unexpected(Clock::now() >= deadline ? std::string("timeout") : session.error());
  auto& s = **session;
  auto fail = [&](std::string reason) -> std::expected<std::string, std::string> {
    if (Clock::now() >= deadline) reason = "timeout";
    return std::unexpected(reason);
  };
  xcb_atom_t selection = 0;
  if (selection_name == "primary") selection = XCB_ATOM_PRIMARY;
  else if (selection_name == "clipboard") selection = s.atoms().clipboard;
  else return std::unexpected(std::string("unsupported"));
  auto* owner = xcb_get_selection_owner_reply(s.conn(), xcb_get_selection_owner(s.conn(), selection), nullptr);
  if (!owner) return fail("x request failed");
  const bool none = owner->owner == XCB_WINDOW_NONE;
  std::free(owner);
  if (none) return std::unexpected(std::string("empty"));
  auto targets = s.convert(selection, s.atoms().targets, 256, deadline);
  if (!targets) return fail(targets.error());
  if (*targets && (*targets)->format == 32) {
    const auto& bytes = (*targets)->bytes;
    bool utf8 = false;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      xcb_atom_t atom;
      std::memcpy(&atom, bytes.data() + i, 4);
      if (s.atoms().password_hint && atom == s.atoms().password_hint) return std::unexpected(std::string("secret"));
      utf8 = utf8 || atom == s.atoms().utf8;
    }
    if (!utf8) return std::unexpected(std::string("not_text"));
  }
  // 2049 units of 4 bytes: a text over 8192 bytes shows itself.
  auto text = s.convert(selection, s.atoms().utf8, 2049, deadline);
  if (!text) return fail(text.error());
  if (!*text) return std::unexpected(std::string("not_text"));
  const auto& value = **text;
  if (value.type == s.atoms().incr || value.bytes_after > 0 || value.bytes.size() > x11_clipboard_text_limit) {
    return std::unexpected(std::string("too_large"));
  }
  if (value.format != 8) return std::unexpected(std::string("not_text"));
  return std::string(value.bytes.begin(), value.bytes.end());
}

void X11Clipboard::stop_owner_locked() {
  if (!owner_) return;
  owner_->cancel = true;
  // The owner notices a cancellation within one poll slice.
  if (owner_->thread.joinable()) owner_->thread.join();
  owner_.reset();
}

std::expected<void, std::string> X11Clipboard::set(const std::string& text, std::chrono::milliseconds limit) {
  if (text.empty() || !valid_clipboard_text(text)) return std::unexpected(std::string("invalid"));
  const auto deadline = platform::deadline_after(limit);
  std::lock_guard lock(mu_);
  stop_owner_locked();
  auto session = Session::open(display_, deadline, limits_.handshake);
  if (!session) return std::unexpected(Clock::now() >= deadline ? std::string("timeout") : session.error());
  if (auto owned = (*session)->own((*session)->atoms().clipboard); !owned) {
    return std::unexpected(Clock::now() >= deadline ? std::string("timeout") : owned.error());
  }
  if (Clock::now() >= deadline) return std::unexpected(std::string("timeout"));
  auto task = std::make_unique<Task>();
  task->thread = std::thread([s = std::shared_ptr<Session>(std::move(*session)), text, t = task.get()] {
    (void)s->serve(text, {s->atoms().clipboard}, false, Clock::now() + owner_lifetime, &t->cancel);
    t->done = true;
  });
  owner_ = std::move(task);
  return {};
}

std::expected<void, std::string> X11Clipboard::set_watch(bool on, std::function<void()> on_change,
                                                         std::chrono::milliseconds) {
  std::unique_ptr<Task> ending;
  {
    std::lock_guard lock(mu_);
    if (!on) {
      ending = std::move(watch_);
    } else {
      if (watch_ && !watch_->done.load()) return {};
      if (!xfixes_.load()) return std::unexpected(std::string("unsupported"));
      const auto setup_deadline = platform::deadline_after(limits_.watch_setup);
      auto session = Session::open(display_, setup_deadline, limits_.handshake);
      if (!session) return std::unexpected(Clock::now() >= setup_deadline ? std::string("timeout") : session.error());
      auto& s = **session;
      if (!has_xfixes(s.conn())) return std::unexpected(std::string("unsupported"));
      auto* error = xcb_request_check(
          s.conn(), xcb_xfixes_select_selection_input_checked(s.conn(), s.window(), s.atoms().clipboard,
                                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER));
      if (error) {
        std::free(error);
        return std::unexpected(std::string("clipboard watch refused"));
      }
      ending = std::move(watch_);
      auto task = std::make_unique<Task>();
      const auto base = xcb_get_extension_data(s.conn(), &xcb_xfixes_id)->first_event;
      task->thread = std::thread([s = std::shared_ptr<Session>(std::move(*session)), t = task.get(),
                                  on_change = std::move(on_change), base] {
        for (;;) {
          auto event = s->next(Clock::time_point::max(), &t->cancel);
          if (!event) {
            // A watch that failed is not restarted here; the controller may turn it on again.
            t->done = true;
            return;
          }
          std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> holder(*event, &std::free);
          if (((*event)->response_type & 0x7F) != base + XCB_XFIXES_SELECTION_NOTIFY) continue;
          auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(*event);
          if (notify->selection != s->atoms().clipboard || notify->owner == XCB_WINDOW_NONE || s->is_own(notify->owner)) {
            continue;
          }
          if (on_change) on_change();
        }
      });
      watch_ = std::move(task);
    }
  }
  if (ending) {
    ending->cancel = true;
    if (ending->thread.joinable()) ending->thread.join();
  }
  return {};
}

void X11Clipboard::close() {
  std::unique_ptr<Task> watch;
  {
    std::lock_guard lock(mu_);
    stop_owner_locked();
    watch = std::move(watch_);
  }
  if (watch) {
    watch->cancel = true;
    if (watch->thread.joinable()) watch->thread.join();
  }
}

std::expected<void, std::string> X11Clipboard::paste(const std::string& display, const std::string& text,
                                                     const std::function<std::expected<void, std::string>()>& trigger,
                                                     std::chrono::milliseconds limit,
                                                     const X11ClipboardLimits& limits) {
  if (text.empty() || !valid_clipboard_text(text)) return std::unexpected(std::string("invalid paste"));
  const auto deadline = platform::deadline_after(limit);
  auto session = Session::open(display, deadline, limits.handshake);
  if (!session) return std::unexpected(session.error());
  auto& s = **session;
  if (auto owned = s.own(s.atoms().clipboard); !owned) return owned;
  if (auto owned = s.own(XCB_ATOM_PRIMARY); !owned) return owned;
  if (auto triggered = trigger(); !triggered) return triggered;
  return s.serve(text, {s.atoms().clipboard, XCB_ATOM_PRIMARY}, true, deadline, nullptr);
}

}  // namespace quelby::publisher
