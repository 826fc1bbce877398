// A process a test stops, lets go on or ends by signals it sends itself, held by a pidfd taken
// while its number is known to name it, and signalled through that pidfd alone.
//
// A number is no process: once its process ended and was reaped, the next process to start may
// take it, and under a suite that starts thousands a second the number comes round within seconds.
// A stop sent by a number read earlier then holds another test's process (its launcher, its test
// program, what that forked), which hangs to its runner's limit. So a number is held only where it
// is known to name the one meant:
// - this process's own child not reaped yet (a zombie keeps its number), by the number fork() or a
//   start returned, checked to be such a child once held (`own_child`);
// - a child of such a process, or of this one, by a number it told, checked once held to be that
//   parent's child (`child_of`): the parent's number is its own until it is reaped, and a child
//   found there was the one that told it;
// - a process below this process's own child (its child's child, or one that left it for a session
//   of its own) by a number told while that child runs, checked once held to have started no
//   earlier than it (`started_since`): a number that came round to a process started before the
//   child is refused (one started after it, between the tell and the hold, is not told apart).
// A number that names none of these is not held, and nothing is ever sent to it. Where the kernel
// gives no pidfds the hold is the process's start, checked again right before each signal.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"

namespace quelby::testing {

class SignalledProcess {
 public:
  // This process's own child, not reaped yet, by the number fork() (or a start) returned.
  static SignalledProcess own_child(pid_t number) {
    SignalledProcess held(number);
    if (held.held_ && (!is_unreaped_child_by_number(number) || !held.held_->still_the_one())) held.held_.reset();
    return held;
  }
  // A child of `parent` (this process, or its own child not reaped yet) by the number it told.
  static SignalledProcess child_of(pid_t number, pid_t parent) {
    SignalledProcess held(number);
    if (!held.held_) return held;
    const bool parent_is_this = parent == ::getpid();
    const pid_t parent_shown = parent_is_this ? platform::this_process_id_as_proc_shows_it()
                                              : platform::shown_id_of_own(parent, platform::proc_table_view());
    // Read of the process held, then found still the one; the parent's number is its own while it
    // is this process or a child of it not reaped yet.
    if (parent_shown <= 0 || (!parent_is_this && !is_unreaped_child_by_number(parent)) ||
        held.held_->parent() != parent_shown)
      held.held_.reset();
    return held;
  }
  // A process below `parent` (this process's own child, not reaped yet) by the number it told.
  static SignalledProcess started_since(pid_t number, pid_t parent) {
    SignalledProcess held(number);
    if (!held.held_) return held;
    const auto parent_start =
        is_unreaped_child_by_number(parent)
            ? platform::process_start_ticks(platform::shown_id_of_own(parent, platform::proc_table_view()))
            : std::nullopt;
    if (!parent_start || held.held_->start_ticks() < *parent_start || !held.held_->still_the_one()) held.held_.reset();
    return held;
  }
  SignalledProcess(SignalledProcess&&) noexcept = default;
  SignalledProcess& operator=(SignalledProcess&&) noexcept = default;
  // Whether the process meant is held (it had not ended when the hold was taken).
  bool holds() const { return held_.has_value(); }
  // Sends `signal` to the held process; false when none is held or it has ended.
  bool signal(int signal) const { return held_ && held_->signal(signal); }
  // Whether the held process runs still (false once it ended, whoever reaped it, and when none is
  // held): asked of the hold, never of the number, which may name another process by then. A zombie
  // has ended, held by a pidfd or not (its state read, then found still the one held).
  bool runs() const {
    return held_ && !held_->ended_by(std::chrono::steady_clock::now()) && platform::process_alive(held_->shown()) &&
           held_->still_the_one();
  }
  // The number it was held by (for the test's own looks while it runs).
  pid_t number = 0;

 private:
  // Held through a pidfd where the kernel gives them (where it does not, by its start, checked
  // again right before each signal).
  explicit SignalledProcess(pid_t told) : number(told) {
    if (told <= 0) return;
    const platform::ProcTableView view = platform::proc_table_view();
    const pid_t shown = platform::shown_id_of_own(told, view);
    if (shown > 0) held_ = platform::HeldProcess::of_shown(shown, view);
  }
  std::optional<platform::HeldProcess> held_;
};

}  // namespace quelby::testing
