// Signals a test sends to a process it means, never to whatever has that process's number now.
//
// A process's number is handed on once the process ended and was reaped; under the suite (32,768
// numbers, thousands of processes a minute) it soon names another test's process, and a kill sent
// by it fails a test that has nothing to do with this one. So a test signals:
// - its own child by the number fork() (or a start) returned, through signal_own_child: the
//   number is the child's only until this process reaps it, so the signal goes through a pidfd
//   found to be of a child of this process not reaped yet, and to nothing once it was reaped;
// - a group its own unreaped child leads, through signal_own_childs_group (while the leader is
//   not reaped, no other process can take the group's number);
// - a process whose number came from outside (/proc, a pid file, a program's answer, a child of a
//   child) through signal_if_still: held by a pidfd first, then checked to be the process meant,
//   then found still the one held, and signalled through the pidfd.
// Each is made of system calls alone, so a forked child of a threaded test may call it.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process_facts.hpp"

namespace quelby::testing {

namespace checked_signals_detail {
inline constexpr int pidfd_waits = 3;  // P_PIDFD, which older C libraries do not name
}

// Whether `pidfd` is of a child of this process (of any of its threads) whose end this process has
// not reaped: the only process a number fork() returned still names.
inline bool pidfd_is_of_unreaped_child(int pidfd) {
  siginfo_t info{};
  return ::waitid(static_cast<idtype_t>(checked_signals_detail::pidfd_waits), static_cast<id_t>(pidfd), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The same asked by number, for where no pidfd is given.
inline bool is_unreaped_child_by_number(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Sends `signal` to `child`, a number fork() or a start returned to this process, while that child
// is not reaped; whether it went (false once it was reaped: its number may be another's by now).
inline bool signal_own_child(pid_t child, int signal) {
  if (child <= 0) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return false;
    // No pidfd given (an older kernel, a sandbox refusing it): the same question by number, right
    // before the signal.
    return is_unreaped_child_by_number(child) && ::kill(child, signal) == 0;
  }
  const bool sent =
      pidfd_is_of_unreaped_child(pidfd) && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
  ::close(pidfd);
  return sent;
}

// Sends `signal` to the process group `leader` leads, `leader` being this process's own child not
// reaped yet (whose number, and so its group's, no other process can take meanwhile).
inline bool signal_own_childs_group(pid_t leader, int signal) {
  if (leader <= 0) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, leader, 0));
  const bool ours = pidfd >= 0 ? pidfd_is_of_unreaped_child(pidfd) : errno != ESRCH && is_unreaped_child_by_number(leader);
  const bool sent = ours && ::getpgid(leader) == leader && ::kill(-leader, signal) == 0;
  if (pidfd >= 0) ::close(pidfd);
  return sent;
}

// Sends `signal` to the process /proc shows as `shown` only if, held by a pidfd, it is the one
// meant: `is_it` (which reads what it needs of /proc/<held.shown()>, or asks the hold) says so, and
// the held process is found still the one /proc shows there after. Whether it went.
inline bool signal_if_still(pid_t shown, const std::function<bool(const platform::HeldProcess&)>& is_it,
                            int signal) {
  if (shown <= 0) return false;
  const auto held = platform::HeldProcess::of_shown(shown, platform::proc_table_view());
  return held && is_it(*held) && held->still_the_one() && held->signal(signal);
}

// The command line of the process /proc shows as `shown`, its arguments parted by spaces; empty once
// it is gone (or a zombie).
inline std::string command_line_of(pid_t shown) {
  std::string command;
  std::getline(std::ifstream("/proc/" + std::to_string(shown) + "/cmdline"), command, '\x7f');
  std::ranges::replace(command, '\0', ' ');
  return command;
}

// The parent and the name /proc gives the process it shows as `shown`; none once it is gone.
inline std::optional<std::pair<pid_t, std::string>> parent_and_name_of(pid_t shown) {
  std::string line;
  std::getline(std::ifstream("/proc/" + std::to_string(shown) + "/stat"), line);
  // "pid (name) state ppid …": the name may hold spaces and parentheses, so it ends at the last ')'.
  const std::size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 >= line.size())
    return std::nullopt;
  return std::pair{static_cast<pid_t>(std::atol(line.c_str() + close + 4)), line.substr(open + 1, close - open - 1)};
}

// Sends `signal` to the process /proc shows as `shown` (found in a listing a moment old) only if,
// held, it is still a child of `parent` whose name starts with `name`.
inline bool signal_if_child_of(pid_t shown, pid_t parent, std::string_view name, int signal) {
  return signal_if_still(
      shown,
      [&](const platform::HeldProcess& held) {
        const auto now = parent_and_name_of(held.shown());
        return now && now->first == parent && now->second.starts_with(name);
      },
      signal);
}

// Sends `signal` to the process this namespace's calls name `own` (a script's $! or $$, a number a
// program wrote down) only if, held, its command line holds `mark`: a path of this test's own, or
// its process's id in a name, which no other test's process has.
inline bool signal_if_it_carries(pid_t own, std::string_view mark, int signal) {
  if (own <= 0) return false;
  return signal_if_still(
      platform::shown_id_of_own(own, platform::proc_table_view()),
      [&](const platform::HeldProcess& held) { return command_line_of(held.shown()).find(mark) != std::string::npos; },
      signal);
}

}  // namespace quelby::testing
