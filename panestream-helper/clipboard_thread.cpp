// The clipboard under X11 is the CLIPBOARD selection. The thread owns a connection and a hidden
// window of its own; while it waits for requests or for another owner's answer it serves the
// requests of other programs for the text it placed. The sequence number counts the owner changes
// XFixes reports, and a change whose new owner is the thread's window is its own.
#include "panestream-helper/clipboard_thread.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <map>
#include <thread>
#include <vector>

#include "host/foundation/unicode.hpp"
#include "panestream-helper/arguments.hpp"
#include "panestream-helper/display_refusal.hpp"
#include "panestream-helper/output.hpp"
#include "platform/runtime.hpp"
#include "platform/x11_connection.hpp"

namespace quelby::panestream {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counted from the moment a request is handed off, so time spent waiting in the queue is included.
constexpr auto request_timeout = 2s;
// A stalled owner is given up a little after the requester has had its "timeout".
constexpr auto owner_wait = 2200ms;
// The longest the thread waits for a request before it looks at X events again, hence about how
// long another program may wait for an answer while the thread is idle.
constexpr auto loop_wait = 25ms;
constexpr auto watch_interval = 250ms;
// The largest text accepted for placing, and the upper bound for what a read may return.
constexpr std::size_t clipboard_bytes_limit = 8192;
constexpr const char* mark_name = "com.quelby.remote-clipboard";

// Every pending request's time-out on one timer thread.
class TimeoutTimer {
 public:
  static TimeoutTimer& instance() {
    static TimeoutTimer* timer = new TimeoutTimer();  // lives as long as the process
    return *timer;
  }
  void schedule(std::shared_ptr<ClipboardReplySlot> slot) {
    {
      std::lock_guard lock(mutex_);
      // Every entry gets the same delay, and a multimap lets several share one moment without one
      // replacing another.
      pending_.emplace(Clock::now() + request_timeout, std::move(slot));
    }
    changed_.notify_one();
  }

 private:
  // Named, as a thread the helper keeps for its whole run (the timer is never destroyed).
  TimeoutTimer() { platform::spawn_named_thread("clip-timeout", [this] { run(); }).detach(); }
  void run() {
    std::unique_lock lock(mutex_);
    // Sleeps until the earliest deadline and looks at the map afresh after each wake, so early or
    // spurious wake-ups do no harm. Entries stay until their time even if the request was answered
    // long before.
    for (;;) {
      if (pending_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = pending_.begin();
      if (Clock::now() < first->first) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      auto slot = std::move(first->second);
      pending_.erase(first);
      // The answer is written without the lock, so a slow output can't block callers of
      // schedule(). The slot was moved out and its entry erased before that.
      lock.unlock();
      answer_clipboard_request(*slot, {{"ok", false}, {"reason", "timeout"}});
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::shared_ptr<ClipboardReplySlot>> pending_;
};

// All X11 work of the clipboard, used from one thread and therefore without locks. State changes
// arrive as events through pump() and handle(), so sequence_, owned_text_ and notified_ are only
// as fresh as the last pump.
class X11Clipboard {
 public:
  ~X11Clipboard() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  bool open() {
    connection_ = platform::connect_x11(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) != 0) {
      // Every clipboard command then answers it unavailable; the log says why.
      say_display_gave_no_connection("the clipboard");
      return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // X reads these values in the order of their mask bits: override-redirect first, then the
    // event mask.
    const std::uint32_t mask_values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, mask_values);
    clipboard_ = intern("CLIPBOARD");
    targets_ = intern("TARGETS");
    utf8_ = intern("UTF8_STRING");
    incr_ = intern("INCR");
    property_ = intern("QUELBY_CLIPBOARD_DATA");
    marks_ = {intern(mark_name), intern("ExcludeClipboardContentFromMonitorProcessing"),
              intern("CanIncludeInClipboardHistory"), intern("CanUploadToCloudClipboard")};
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
    // Without XFixes owner changes couldn't be counted, so the clipboard is treated as unusable as
    // a whole.
    if (xfixes == nullptr || !xfixes->present) return false;
    xfixes_event_ = xfixes->first_event;
    // XFixes wants its version negotiated before other requests are made. The answer isn't needed,
    // but waiting for it and freeing it keeps the order and leaks nothing.
    std::free(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr));
    xcb_xfixes_select_selection_input(connection_, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(connection_);
    return true;
  }

  // Serves whatever has arrived.
  void pump() {
    while (auto* event = xcb_poll_for_event(connection_)) {
      // Events are allocated by xcb and must be freed by the caller.
      handle(event);
      std::free(event);
    }
  }

  // The round trip first brings in changes that happened before the call, so two equal results
  // mean that no owner change was reported in between.
  std::uint32_t sequence() {
    sync();
    return sequence_;
  }
  bool last_change_own() const { return last_change_own_; }

  nlohmann::json set(const std::string& text) {
    // Stored before ownership is claimed, so the text is there as soon as another program's
    // request is served.
    owned_text_ = text;
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    // Setting an owner gives no answer of its own, so the owner is asked for afterwards. Only if
    // it is this window was the text placed; otherwise the text is dropped again.
    auto* owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
    const bool placed = owner != nullptr && owner->owner == window_;
    std::free(owner);
    if (!placed) {
      owned_text_.reset();
      return {{"ok", false}, {"reason", "unavailable"}};
    }
    return {{"ok", true}};
  }

  // Reads in steps that can each refuse: who owns the clipboard, which targets are offered,
  // whether a mark forbids reading, and last the text. One deadline covers all the fetches, so
  // several slow answers can't add up beyond owner_wait.
  nlohmann::json read(std::size_t cap) {
    auto refuse = [](const char* reason) { return nlohmann::json{{"ok", false}, {"reason", reason}}; };
    const std::uint32_t first = sequence();
    auto* owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
    const xcb_window_t owner_window = owner == nullptr ? XCB_NONE : owner->owner;
    std::free(owner);
    // Text placed by this thread isn't read back, which keeps it from being returned to where it
    // came from.
    if (owner_window == window_ && owned_text_) return refuse("from_viewer");
    if (owner_window == XCB_NONE) return refuse("empty");
    const auto deadline = Clock::now() + owner_wait;
    // 4096 bytes leave room for 1024 targets of 4 bytes each.
    auto targets = fetch(targets_, 4096, deadline);
    if (!targets) return refuse(targets.error().c_str());
    std::vector<xcb_atom_t> offered(targets->size() / 4);
    std::memcpy(offered.data(), targets->data(), offered.size() * 4);
    auto has = [&](xcb_atom_t atom) { return atom != XCB_NONE && std::ranges::find(offered, atom) != offered.end(); };
    const bool marked = has(marks_[0]);
    bool secret = marked || has(marks_[1]);
    // Here the mark's value decides: 0, a failed fetch or fewer than 4 bytes count as secret, 1
    // doesn't. When in doubt the text is withheld.
    if (!secret && has(marks_[2])) {
      auto history = fetch(marks_[2], 4, deadline);
      std::uint32_t value = 0;
      if (history && history->size() >= 4) std::memcpy(&value, history->data(), 4);
      secret = !history || history->size() < 4 || value == 0;
    }
    // Comes before any text is fetched, so marked content never enters this process through this
    // read.
    if (secret) return refuse(marked ? "from_viewer" : "secret");
    if (offered.empty()) return refuse("empty");
    if (!has(utf8_)) return refuse("not_text");
    // One byte more than the cap is asked for, so a text that is too long shows itself and isn't
    // cut to fit in silence.
    auto data = fetch(utf8_, cap + 1, deadline);
    if (!data) return refuse(data.error().c_str());
    // If the owner changed since the start, the targets and the text may come from different
    // owners, so the result is thrown away.
    if (sequence() != first) return refuse("busy");
    std::string text(data->begin(), data->end());
    // Some owners send a closing zero byte; the text ends at the first one. A text that starts
    // with it is empty.
    if (const auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    text = foundation::utf8_lossy(text);
    if (text.empty()) return refuse("empty");
    // Measured after the UTF-8 repair, as replacement characters can make the text longer than the
    // bytes received.
    if (text.size() > cap) return refuse("too_large");
    return {{"ok", true}, {"text", text}};
  }

 private:
  xcb_atom_t intern(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply == nullptr ? XCB_NONE : reply->atom;
    std::free(reply);
    return atom;
  }

  // A round trip, so that the owner changes before it have been counted.
  void sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    pump();
  }

  // One target of the current owner, at most `limit` bytes ("too_large" beyond, and for transfers
  // in pieces); the owner's answer is awaited while serving others.
  std::expected<std::vector<std::uint8_t>, std::string> fetch(xcb_atom_t target, std::size_t limit,
                                                              Clock::time_point deadline) {
    // Removes what an earlier transfer may have left: a partial read doesn't delete the property,
    // and old data could otherwise pass for the new answer.
    xcb_delete_property(connection_, window_, property_);
    xcb_convert_selection(connection_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    // Events are only handled in pump(), so clearing this after the flush can't lose the answer.
    notified_.reset();
    while (!notified_) {
      pump();
      if (notified_) break;
      if (xcb_connection_has_error(connection_) != 0) return std::unexpected(std::string("busy"));
      // Whole milliseconds, rounded down: with less than 1 ms left the wait already ends as a
      // timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(std::string("timeout"));
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 25)));
    }
    if (*notified_ == XCB_NONE) return std::vector<std::uint8_t>{};  // the owner refused the target
    // X counts property lengths in units of 4 bytes, rounded up here. A limit of 8193 gives 2049
    // units, so up to 8196 bytes can come back and callers check the size themselves.
    const std::uint32_t longs = static_cast<std::uint32_t>((limit + 3) / 4);
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, longs), nullptr);
    if (reply == nullptr) return std::vector<std::uint8_t>{};
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> owned(reply, &std::free);
    // Under INCR the property holds only the announcement of a transfer in pieces, not the data,
    // so it must not be taken for content.
    if (reply->type == incr_) return std::unexpected(std::string("too_large"));
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
    std::vector<std::uint8_t> out(bytes, bytes + xcb_get_property_value_length(reply));
    return out;
  }

  void handle(xcb_generic_event_t* event) {
    // The top bit marks events sent by another client, as answers to a selection request usually
    // are. Without the mask they would match no case.
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* change = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
      // Unsigned, so it wraps around; users compare it for equality only.
      ++sequence_;
      last_change_own_ = change->owner == window_;
    } else if (type == XCB_SELECTION_CLEAR) {
      // Another program has taken the clipboard, so the text kept for serving is dropped.
      owned_text_.reset();
    } else if (type == XCB_SELECTION_NOTIFY) {
      auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
      if (notify->requestor == window_) notified_ = notify->property;
    } else if (type == XCB_SELECTION_REQUEST) {
      serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
    }
  }

  void serve(const xcb_selection_request_event_t& request) {
    // Older clients may leave the property out; by X convention the target's name is then used in
    // its place.
    xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    if (!owned_text_ || request.selection != clipboard_) {
      // A property of None in the answer tells the requester that it was refused.
      property = XCB_NONE;
    } else if (request.target == targets_) {
      std::vector<xcb_atom_t> offered = {targets_, utf8_};
      // The marks are offered beside the text, so a program that knows them can tell where it came
      // from, as read() itself does with the first.
      for (xcb_atom_t mark : marks_)
        if (mark != XCB_NONE) offered.push_back(mark);
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(offered.size()), offered.data());
    } else if (request.target == utf8_) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, utf8_, 8,
                          static_cast<std::uint32_t>(owned_text_->size()), owned_text_->data());
    } else if (std::ranges::find(marks_, request.target) != marks_.end() && request.target != XCB_NONE) {
      // Every mark is served with the value 0, which read() treats as secret when it finds it
      // under marks_[2].
      const std::uint32_t zero = 0;
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_CARDINAL, 32, 1,
                          &zero);
    } else {
      property = XCB_NONE;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    // Sent after the property has been written, since the requester reads it on this event.
    // Refusals are sent too, or the requester would wait for its own time-out.
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(connection_);
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, utf8_ = 0, incr_ = 0, property_ = 0;
  std::array<xcb_atom_t, 4> marks_{};
  std::uint8_t xfixes_event_ = 0;
  std::uint32_t sequence_ = 0;
  bool last_change_own_ = false;
  std::optional<std::string> owned_text_;
  std::optional<xcb_atom_t> notified_;
};

// No number gives the full limit; anything below 1, and NaN through the negated test, gives 0, so
// that any text is too large. 100.7 becomes 100, and 1e12 is cut to 8192 before the conversion,
// which couldn't hold every double.
std::size_t read_cap(const nlohmann::json& command) {
  const auto value = read_number(command, "max_bytes");
  if (!value) return clipboard_bytes_limit;
  if (!(*value >= 1)) return 0;
  return *value >= static_cast<double>(clipboard_bytes_limit) ? clipboard_bytes_limit : static_cast<std::size_t>(*value);
}

bool watch_flag(const nlohmann::json& command) {
  const auto value = read_number(command, "on");
  return value && *value != 0;
}

}  // namespace

std::string clipboard_request_id(const nlohmann::json& command) {
  return read_text(command, "request_id", clipboard_text_limit);
}

void answer_clipboard_request(ClipboardReplySlot& slot, const nlohmann::json& reply) {
  // The timer and the clipboard thread may both try to answer. Whoever claims the slot first
  // writes the line, so a request gets one result.
  if (!slot.claim()) return;
  nlohmann::json line = reply;
  line["type"] = "clipboard_result";
  line["request_id"] = slot.request_id;
  write_line(line);
}

void hand_off_clipboard_request(ClipboardSender& sender, std::string name, const nlohmann::json& command) {
  auto slot = std::make_shared<ClipboardReplySlot>();
  slot->request_id = clipboard_request_id(command);
  // Scheduled before the request is sent, so it gets an answer even if the clipboard thread is
  // stuck. If sending fails, the refusal below claims the slot and the later time-out is dropped.
  TimeoutTimer::instance().schedule(slot);
  if (!sender.send(ClipboardRequest{std::move(name), command, slot}))
    answer_clipboard_request(*slot, {{"ok", false}, {"reason", "unavailable"}});
}

// Alternates between serving X events, taking one request and checking for changes, until the
// queue is closed. It also runs without a usable connection, so that requests are answered at once
// and don't time out.
void clipboard_thread(std::shared_ptr<ClipboardQueue> queue) {
  X11Clipboard clipboard;
  const bool usable = clipboard.open();
  bool watching = false;
  std::uint32_t last_seen = 0;
  auto last_check = Clock::now();
  for (;;) {
    if (usable) clipboard.pump();
    bool closed = false;
    auto request = queue->receive_for(std::chrono::duration_cast<std::chrono::milliseconds>(loop_wait), closed);
    if (closed) return;
    // A request that timed out in the queue is skipped, so a text whose sender was already told
    // "timeout" isn't placed late.
    if (request && !request->reply->answered_now()) {
      nlohmann::json reply;
      const nlohmann::json& command = request->command;
      if (request->name == "clipboard_watch") {
        watching = watch_flag(command);
        // Takes the present count as the start, so changes made before watching began aren't
        // reported.
        if (usable) last_seen = clipboard.sequence();
        reply = {{"ok", true}};
      } else if (!usable) {
        reply = {{"ok", false}, {"reason", request->name == "clipboard_read" ? "busy" : "unavailable"}};
        if (request->name == "clipboard_set") {
          auto text = command.find("text");
          if (text == command.end() || !text->is_string() || text->get<std::string>().empty()) reply["reason"] = "invalid";
        }
      } else if (request->name == "clipboard_set") {
        auto text = command.find("text");
        if (text == command.end() || !text->is_string() || text->get<std::string>().empty() ||
            text->get<std::string>().size() > clipboard_bytes_limit || text->get<std::string>().find('\0') != std::string::npos)
          reply = {{"ok", false}, {"reason", "invalid"}};
        else
          reply = clipboard.set(text->get<std::string>());
      } else if (request->name == "clipboard_read") {
        reply = clipboard.read(read_cap(command));
      } else {
        // An unknown name gets no answer here; the timer later answers it with "timeout".
        continue;
      }
      answer_clipboard_request(*request->reply, reply);
    }
    if (usable && watching && Clock::now() - last_check >= watch_interval) {
      last_check = Clock::now();
      const std::uint32_t now = clipboard.sequence();
      if (now != last_seen) {
        last_seen = now;
        // Several changes within one interval give a single line, and only the newest decides:
        // one's own change followed by a foreign one is reported, the reverse isn't.
        if (!clipboard.last_change_own()) write_line({{"type", "clipboard_changed"}});
      }
    }
  }
}

}  // namespace quelby::panestream
