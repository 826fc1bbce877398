// Whether another program on an X display holds the person's mouse or keyboard, asked of the
// server without taking them: while it does, the person's clicks and keys go to that program, and
// a window of this program hears none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct _XDisplay;

namespace quelby::platform {

struct InputHeldElsewhere {
  // An active grab of the whole pointer or the whole keyboard, or one of the window system's own
  // mice (keyboards) floating off the cursor (the keyboard focus) it fed, as a program's grab of
  // that device alone floats it: its presses reach no window of this program either way.
  bool pointer = false;
  bool keyboard = false;
  // A grab set up beforehand on the root window, of the left button or of one of the keys a
  // question answers to (Enter, space, Escape, Tab): it takes nothing until the person presses
  // that button or key, and then takes the press wherever the pointer or the focus is. A grab of
  // the button or of one of those keys on the question's own window or on a window holding it
  // (see HeldInputQuestion::also_on) is told here too: one there takes the press over that window,
  // or the key while the focus is in it, before the window hears it.
  bool button = false;
  bool key = false;
  // Another program showed, destroyed or moved under another window the window this connection
  // keeps for the left button's grabs (any client may): made anew at the next question, it would
  // tell a program watching the root window that a question is under way, and such a program can
  // let go of its grabs in time whenever the server turns to it there. No program of the person's
  // touches another's hidden window, so while it happens the question cannot vouch for the input.
  bool question_window_changed = false;
  bool any() const { return pointer || keyboard || button || key || question_window_changed; }
  bool operator==(const InputHeldElsewhere&) const = default;
};

// The sets of modifiers the question's grab for every device is asked for, by the set down on each
// keyboard at its read (`down`; none read when empty): a press starts that grab on the mouse or
// keyboard itself, and the pointer's windows never hear it. So none is a set a press comes with
// after one change since the read (a modifier pressed or let go, a lock changed), nor with locks left
// out of grabs as the keyboard's controls may say (see the source for the sets).
std::vector<std::uint32_t> modifiers_no_press_comes_with(const std::vector<std::uint32_t>& down);

// What to ask: each kind costs requests, and a caller that tells a kind some other way leaves it out.
struct HeldInputQuestion {
  bool pointer = false;
  bool keyboard = false;
  // The grabs of the left button and of a question's keys set up on the root window, through the
  // core requests or the input extension's (for a master pointer or keyboard, for all of them, or
  // for every device; for one mouse or keyboard alone when made for any modifiers, or for each set
  // of Caps Lock and Num Lock while not both are on). Told by setting up the same grabs of each
  // kind and letting go of them in the same turn; a press made meanwhile still goes where it would
  // have gone (see the source for how).
  bool set_up_beforehand = false;
  // A window of the caller's own whose grabs of the left button and of the question's keys set up
  // beforehand through the input extension are asked too (with set_up_beforehand): another
  // program's there takes every press made over that window (every such key pressed while the
  // focus is in it), and no question of the root window finds it. So are the core and the
  // extension's grabs of the left button and of those keys on each window between it and the root
  // window (a window manager's frame, or any program's window it was put into), found at each
  // question; a path of more windows than any window manager makes is told as a button and a key
  // held. 0 for none.
  unsigned long also_on = 0;
};

// The most windows between the caller's own and the root window that a question asks (see
// HeldInputQuestion::also_on). No window manager nests a window more than a few deep; a path longer
// than this is a program's doing, and a question that asked each of its windows could be made to
// take as long as that program liked, so the windows past it are not asked and the mouse counts as
// held.
inline constexpr std::size_t most_holding_windows = 8;

// Asked on `display` (an Xlib connection) about the screen whose root window is `root`, in one
// round trip, two when grabs set up beforehand are asked, and one more for each window between
// `also_on` and the root window (the window their button's grab is
// confined to, kept for the connection, is looked at before, and on a display with the input
// extension its master devices are read then; a connection's first question also asks whether
// the display has it); a grab set up beforehand that the server refuses is asked for
// again, up to three times over some 40 ms, and told only when refused each time, so that another
// program asking the same question at the same moment is not taken for one holding the input.
// Refused at the first asking of the connection's last question too, that grab is told at once: a
// program that lets go of its grab while it sees a question asked is still told. The kept window
// found shown, gone or under another window tells `question_window_changed`. `server_now` is
// the server's time now, as the caller read it: the whole devices are asked for at a time later
// than that, which the server refuses without handing them over, and answers as held when another
// client holds them. A grab that only the caller's own windows hold (a button still down over
// them, an open menu) answers the same, so callers ask with the buttons up. A device only frozen
// by another's grab of the other device is not told.
InputHeldElsewhere input_held_elsewhere(_XDisplay* display, unsigned long root, std::uint32_t server_now,
                                        HeldInputQuestion question);

// The server's time now, for `server_now` above, from the server's own millisecond counter, which
// no other program hears read; none when the display has no such counter. The toolkits' way, the
// stamp of a property change on a window, is heard by any program watching that window, right
// before the question: one that lets go of its grabs whenever it hears it would never be told.
std::optional<std::uint32_t> server_time_unheard(_XDisplay* display);

}  // namespace quelby::platform
