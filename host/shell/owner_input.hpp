// Telling the owner's own input apart from input a program made, for the shell's windows.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/x11_input_grabs.hpp"

union _GdkEvent;
struct _GdkWindow;
struct _GdkDisplay;

namespace quelby::shell {

// True when the event is a press of one of the window system's own devices: not an event a
// program sent to a window, and not one made through the server's test extension (XTEST), whose
// presses come from its own "XTEST" devices. An event whose device the toolkit cannot name is no
// owner's input either. The server is asked about the device on a connection of its own, and for
// at most the bound on the display's answers: while another program holds the display, a press
// is no owner's (and standard error says so).
bool is_owner_device_input(const _GdkEvent* event);
// How many presses were not counted so because the display answered nothing.
std::uint64_t owner_presses_unanswered();
// For tests: runs on the toolkit's thread right before each question of the display about the
// device of a press (another program may take the display at that moment); empty for none.
void set_before_device_question(std::function<void(const _GdkEvent*)> hook);

// Which of the owner's mouse, keyboard, left button and a question's keys another program holds
// now: while it does, the owner's clicks and keys go to that program, and a window of the shell
// hears none of them.
using InputHeld = platform::InputHeldElsewhere;
// Asked of the server on the connection of `window`, a toplevel of the shell, without taking a grab.
InputHeld input_held_by_another_program(_GdkWindow* window);

// Whether a viewable window stands over any part of `window` (a toplevel of the shell, or the
// window manager's frame around it) in the root window's stacking order, as the server has it now.
bool covered_by_another_window(_GdkWindow* window);

// Tells when another program draws over a toplevel of the shell, as the display server reports
// drawing that reaches the screen: any program may draw there through the root window over every
// window, and the toolkit, which knows nothing of it, never draws its face again. Drawing the
// shell's own requests made (the server stamps each report with the latest of them it had carried
// out) is its own.
class DrawingOverWatch {
 public:
  // `on_drawn` runs on the toolkit's thread for each drawing over the window's place.
  DrawingOverWatch(_GdkWindow* window, void (*on_drawn)(void*), void* data);
  ~DrawingOverWatch();
  DrawingOverWatch(const DrawingOverWatch&) = delete;
  DrawingOverWatch& operator=(const DrawingOverWatch&) = delete;
  // False when the display cannot report drawing.
  bool watching() const { return damage_ != 0; }
  // Where the window stands on the screen, as its latest placement said.
  void set_place(int x, int y, int width, int height);
  // Around each frame the toolkit draws.
  void begin_own_paint();
  void end_own_paint();
  // Takes an event of the toolkit's connection: true when it is one of the watch's reports.
  bool take(const void* x_event);

 private:
  bool is_own(unsigned long serial) const;

  _GdkDisplay* display_ = nullptr;
  void (*on_drawn_)(void*) = nullptr;
  void* data_ = nullptr;
  unsigned long damage_ = 0;
  int damage_event_ = -1;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  // The request numbers of the latest frames the shell drew, first to last; `painting` while one
  // is being drawn.
  struct Span {
    unsigned long first = 0, last = 0;
  };
  Span spans_[8]{};
  unsigned next_span_ = 0;
  bool painting_ = false;
};

}  // namespace quelby::shell
