// A bound on every wait of a process for its X display. Xlib and xcb wait for an answer (a round
// trip, a sync, any request that brings a reply, a flush to a server that reads nothing) without
// end, and nothing inside them can be given a deadline: another program that holds the server (a
// grab of the whole display) keeps every one of them waiting for as long as it likes, and with
// them the whole program. The bound is kept from outside: a connection of its own asks the
// server a question every little while, and once one has gone unanswered for the bound, every
// wait the program may be in (on whichever connection, the toolkit's too, or a connection still
// being opened) is one the server will not end, and the owner is told, on the watch's thread, so
// that it can answer as for a display it cannot use and end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quelby::platform {

// How long a question may go unanswered before the display counts as held. Another program may
// hold the server for a few seconds (a person's window manager does so for moments, an attacker
// for as long as it likes); past this the display is one no question can be asked of.
inline constexpr std::chrono::milliseconds x11_reply_limit{10000};

// What ended the watch: the server left a question unanswered for the bound; or the watch's
// connection was closed (the server ended, or dropped it); or it could not be opened. After either
// of the last two the bound can no longer be kept.
struct X11ReplyBoundEnd {
  enum class Kind { held, closed, not_opened };
  Kind kind = Kind::held;
  std::string why;  // a lower-case phrase: "the X display answered nothing for 10 s", ...
};

class X11ReplyBound {
 public:
  using OnEnd = std::function<void(const X11ReplyBoundEnd&)>;

  // Starts watching the display `display` names (empty: $DISPLAY) with `limit` as the bound. The
  // connection is opened on the watch's own thread, so that a server held already is timed from
  // here. on_end is called at most once, on a thread of the watch, and never begun once the
  // destructor began (which waits for one under way); a program that ends the process there needs
  // no more. The time this process itself
  // was stopped or kept from running counts at most a slice.
  X11ReplyBound(std::string display, std::chrono::milliseconds limit, OnEnd on_end);
  X11ReplyBound(const X11ReplyBound&) = delete;
  X11ReplyBound& operator=(const X11ReplyBound&) = delete;
  ~X11ReplyBound();

  // Questions the server has answered so far.
  std::uint64_t answers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The bound for a program whose one answer to a held display is to end: it serves or publishes
// that display, any of its threads may be in a wait for it, and a wait there cannot be cut short.
// Once a question has gone unanswered for `limit`, "<program>: another program held the X display
// (...)" goes to standard error and the process ends with `status`. A display the watch cannot
// reach, or one that closes under it, is left to the program's own connections, which meet and
// say that themselves.
std::unique_ptr<X11ReplyBound> end_process_when_display_held(const std::string& display, const std::string& program,
                                                             int status,
                                                             std::chrono::milliseconds limit = x11_reply_limit);

}  // namespace quelby::platform
