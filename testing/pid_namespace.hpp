// A process that is the first of a PID namespace of its own whose /proc was not mounted anew: there
// getpid() is 1 while /proc (and /proc/self) still show the outer namespace's processes, as in a
// container started without a /proc of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <linux/sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_facts.hpp"

#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/paused_process.hpp"
#include "testing/refused_pidfds.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {

// What the inner process's work said, and that process as the outer /proc shows it: its writer's
// tag as a process of that table would spell it (testing::writer_tag), read from outside before it
// is reaped.
struct InnerRun {
  std::string said;
  std::string outside_tag;
};

// Runs `work` in such a process (forked twice from this one) and answers what it said; why not
// when no PID namespace can be made here (unshare refused: no privilege, or a sandbox).
inline std::expected<InnerRun, std::string> run_in_a_pid_namespace_over_the_outer_proc(
    const std::function<std::string()>& work) {
  int report[2];
  if (::pipe(report) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t outer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (outer < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (outer == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text) { (void)!::write(report[1], text.data(), text.size()); };
    if (::unshare(CLONE_NEWPID) != 0) {
      say(std::string("!unshare(CLONE_NEWPID): ") + std::strerror(errno));
      ::_exit(0);
    }
    int inner_report[2];
    if (::pipe(inner_report) != 0) ::_exit(1);
    const pid_t inner = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (inner == 0) {
      ::close(inner_report[0]);
      const std::string said = work();
      (void)!::write(inner_report[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(inner_report[1]);
    // Read from outside the namespace, where /proc is right, before the inner process is reaped.
    const std::string tag = inner > 0 ? writer_tag(inner) : std::string();
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(inner_report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    if (inner > 0) ::waitpid(inner, nullptr, 0);
    say(tag + "\n" + said);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::waitpid(outer, nullptr, 0);
  if (text.starts_with("!")) return std::unexpected(text.substr(1));
  const auto line_end = text.find('\n');
  if (line_end == std::string::npos) return std::unexpected("the inner process said nothing");
  return InnerRun{text.substr(line_end + 1), text.substr(0, line_end)};
}

// A process in namespaces of its own: a forked child enters them (`enter` false when it cannot),
// and its own child, the first of those namespaces, runs `step` (false when it cannot) and tells
// the test what it says; it then lives until end().
class NamespacedProcess {
 public:
  NamespacedProcess(const std::function<bool()>& enter, const std::function<std::optional<std::string>()>& step) {
    if (::pipe(told_) != 0 || ::pipe(release_) != 0) return;
    outer_ = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (outer_ != 0) {
      ::close(told_[1]);
      ::close(release_[0]);
      if (outer_ > 0) read_line();
      return;
    }
    ::close(told_[0]);
    ::close(release_[1]);
    if (!enter()) ::_exit(cannot);
    const pid_t inner = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (inner < 0) ::_exit(78);
    if (inner == 0) {
      const auto line = step();
      if (!line) ::_exit(cannot);
      if (::write(told_[1], line->data(), line->size()) != static_cast<ssize_t>(line->size())) ::_exit(79);
      ::close(told_[1]);
      char byte = 0;
      (void)!::read(release_[0], &byte, 1);
      ::_exit(0);
    }
    ::close(told_[1]);
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 80);
  }
  NamespacedProcess(const NamespacedProcess&) = delete;
  NamespacedProcess& operator=(const NamespacedProcess&) = delete;
  ~NamespacedProcess() { (void)end(); }
  // What the process said; empty when it said nothing (see could_not).
  const std::string& line() const { return line_; }
  // Ends the process; its status, or -1 once ended.
  int end() {
    if (outer_ <= 0) return -1;
    ::close(release_[1]);
    int status = 0;
    ::waitpid(outer_, &status, 0);
    outer_ = -1;
    return status;
  }
  // Whether it said nothing because the machine gives no such namespace.
  bool could_not() {
    const int status = end();
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == cannot;
  }

 private:
  static constexpr int cannot = 77;
  void read_line() {
    std::string line(512, '\0');
    const ssize_t got = ::read(told_[0], line.data(), line.size());
    ::close(told_[0]);
    line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    line_ = line;
  }
  int told_[2]{-1, -1};
  int release_[2]{-1, -1};
  pid_t outer_ = -1;
  std::string line_;
};

// What `step` says when run as the first process of a PID namespace of its own over the outer /proc
// (see NamespacedProcess); empty where the machine gives no PID namespace (the caller skips). A
// process that ended otherwise than with code 0 is said after what it told.
inline std::string said_in_a_pid_namespace_over_the_outer_proc(const std::function<std::optional<std::string>()>& step) {
  NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID) == 0; }, step);
  const std::string line = inside.line();
  if (line.empty()) return inside.could_not() ? std::string() : std::string("(it said nothing)");
  if (const int status = inside.end(); status != 0) return line + " (ended with status " + std::to_string(status) + ")";
  return line;
}

// What `step` says as the first process of a PID namespace over the outer /proc, once with pidfds
// and once under a filter that refuses pidfd_open (as a container's may), a row each. A row the
// machine cannot give (no PID namespace, a /proc of the namespace's own, no filter) says why in
// `skipped`, for the caller to skip with.
struct SaidWithOrWithoutPidfds {
  bool pidfds = true;
  std::string said;
  std::string skipped;
  std::string trace() const { return pidfds ? "with pidfds" : "where no pidfd may be opened"; }
};
inline std::vector<SaidWithOrWithoutPidfds> said_with_and_without_pidfds(const std::function<std::string()>& step) {
  static const std::string own_proc = "/proc is this namespace's own";
  static const std::string no_filter = "no filter of system calls could be set";
  std::vector<SaidWithOrWithoutPidfds> rows;
  for (const bool pidfds : {true, false}) {
    SaidWithOrWithoutPidfds row{pidfds, said_in_a_pid_namespace_over_the_outer_proc([&]() -> std::optional<std::string> {
                                  if (platform::proc_table_view().depth < 2) return own_proc;
                                  if (!pidfds && !refuse_pidfd_open_with_eperm()) return no_filter;
                                  return step();
                                }),
                                ""};
    if (row.said.empty()) row.skipped = "no PID namespace can be made here";
    if (row.said == own_proc || row.said == no_filter) row.skipped = row.said;
    rows.push_back(std::move(row));
  }
  return rows;
}


// Makes `id` the next id this PID namespace gives (as ids come round once they wrap), once a clock
// tick later than any start of a process that held it so far has come: where no pidfd holds a
// process, the product tells a newcomer from the one whose id it took by the start /proc shows, and
// two processes started within one tick show the same. On a machine ids come round only after every
// other id was given, never within a tick. False where this process may not choose the id.
inline bool next_id_is(pid_t id) {
  const std::uint64_t held_by = boot_ticks_now();
  if (!eventually([&] { return boot_ticks_now() > held_by + 1; })) return false;
  std::ofstream next("/proc/sys/kernel/ns_last_pid");
  next << (id - 1);
  return static_cast<bool>(next.flush());
}

// For the first process of a PID namespace (or one of its processes with the privilege): a child
// that waits until killed and whose id in this namespace is `id`, placed there by the namespace's
// next id (as a process that takes the id of one that ended); -1 when it could not be placed there.
inline pid_t child_at_id(pid_t id) {
  if (!next_id_is(id)) return -1;
  const pid_t child = fork_test_child(ChildRuns::test_code);
  if (child == 0) {
    for (;;) ::pause();
  }
  if (child > 0 && child != id) {
    quelby::testing::signal_own_child(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// For the first process of a PID namespace below the machine's: a child that waits until killed
// whose id is `id` in this namespace and `outer` in the one above it (as a process that took both
// ids of one that ended), asked of the kernel for each (clone3's set_tid), which refuses an id
// another process holds, so nothing else is ever moved; started a clock tick later than any start
// of a process that held them so far (see next_id_is). -1 when it could not be placed there.
inline pid_t child_at_ids(pid_t id, pid_t outer) {
#ifdef SYS_clone3
  const std::uint64_t held_by = boot_ticks_now();
  if (id <= 0 || outer <= 0 || !eventually([&] { return boot_ticks_now() > held_by + 1; })) return -1;
  pid_t ids[2] = {id, outer};
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(ids);
  args.set_tid_size = 2;
  // Plain system calls alone in the child, as in any child forked beside nothing but this thread.
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    for (;;) ::pause();
  }
  if (child > 0 && child != id) {
    (void)signal_own_child(static_cast<pid_t>(child), SIGKILL);
    ::waitpid(static_cast<pid_t>(child), nullptr, 0);
    return -1;
  }
  return child == id ? static_cast<pid_t>(child) : -1;
#else
  (void)id;
  (void)outer;
  return -1;
#endif
}

// For the first process of a PID namespace entered with a mount namespace of its own
// (CLONE_NEWPID | CLONE_NEWNS): mounts a /proc of that PID namespace over the machine's, as a
// container does. False when it cannot. The thread sanitizer's own thread, noted by the id the
// machine's /proc gave it, goes by another id in the new one: it is noted again, or the next fork
// of the test's code would take it for a thread the test started.
inline bool mount_a_proc_of_its_own() {
  const bool mounted = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
  if (mounted && under_thread_sanitizer) note_threads_before_the_tests();
  return mounted;
}

// Puts this process under a /proc of a PID namespace below it, as a container's /proc seen from the
// machine: /proc/self names no process there, so neither this process nor any it starts can read its
// own start. Answers this process's child whose end ends that namespace; 0 where the machine gives no
// such namespace, -1 where /proc/self still reads.
inline pid_t under_a_proc_of_a_namespace_below() {
  if (::unshare(CLONE_NEWNS) != 0) return 0;
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return 0;
  const pid_t keeps = fork_test_child(ChildRuns::test_code);
  if (keeps == 0) {
    char mounted = 'n';
    if (::unshare(CLONE_NEWPID) != 0) {
      (void)!::write(told[1], &mounted, 1);
      ::_exit(0);
    }
    const pid_t first = fork_test_child(ChildRuns::test_code);
    if (first == 0) {
      // Mounted by the namespace's first process, the /proc is that namespace's.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && mount_a_proc_of_its_own()) mounted = 'y';
      (void)!::write(told[1], &mounted, 1);
      for (;;) ::pause();
    }
    if (first < 0) (void)!::write(told[1], &mounted, 1);
    ::waitpid(first, nullptr, 0);
    ::_exit(0);
  }
  ::close(told[1]);
  char mounted = 'n';
  const bool read = keeps > 0 && ::read(told[0], &mounted, 1) == 1;
  ::close(told[0]);
  if (!read || mounted != 'y') {
    if (keeps > 0) {
      (void)signal_own_child(keeps, SIGKILL);
      ::waitpid(keeps, nullptr, 0);
    }
    return 0;
  }
  return ::access("/proc/self/stat", R_OK) == 0 ? -1 : keeps;
}

// Ends the namespace under_a_proc_of_a_namespace_below made (its child `first`) when it goes.
struct EndsTheNamespaceBelow {
  pid_t first;
  ~EndsTheNamespaceBelow() {
    if (first <= 0) return;
    (void)signal_own_child(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
  }
};

// For the first process of a PID namespace with a /proc of its own: a process that took the id of one
// that ended within the tick of its start, which the start in clock ticks cannot tell from it. Each
// try forks a child that runs `record` (it records itself somewhere and answers a line of at most
// 4 KiB, said to the caller), kills and reaps it, and puts a newcomer at its id; once a newcomer
// starts in the ended one's tick, what `judge` says of the newcomer (given the child's line and the
// newcomer's id) is the answer. A loaded machine may pass the tick between: up to 200 tries, then
// "never within one tick"; "no process could take the id" where none could be placed there.
inline std::string said_of_an_id_come_round_within_its_tick(const std::function<std::string()>& record,
                                                            const std::function<std::string(const std::string&, pid_t)>& judge) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return "no pipe";
    const pid_t ended = fork_test_child(ChildRuns::test_code);
    if (ended == 0) {
      const std::string line = record();
      (void)!::write(told[1], line.data(), line.size());
      for (;;) ::pause();
    }
    ::close(told[1]);
    std::string line(4096, '\0');
    const ssize_t got = ended > 0 ? ::read(told[0], line.data(), line.size()) : -1;
    ::close(told[0]);
    if (ended < 0) return "fork";
    line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const auto start = platform::process_start_ticks(ended);
    signal_own_child(ended, SIGKILL);
    ::waitpid(ended, nullptr, 0);
    if (!start) return "no start of the ended one";
    const pid_t next = child_at_id(ended);
    if (next <= 0) return "no process could take the id";
    const bool same_tick = platform::process_start_ticks(next) == start;
    const std::string said = judge(line, next);
    signal_own_child(next, SIGKILL);
    ::waitpid(next, nullptr, 0);
    if (same_tick) return said;
  }
  return "never within one tick";
}
// The same, run as the first process of a PID namespace with a /proc of its own (entered with a
// mount namespace of its own) where processes have their numbers (platform::pidfd_identity): what was
// said, or why the machine gives no such case (for the caller to skip with).
struct SaidOfAnIdComeRound {
  std::string said;
  std::string skipped;
};
inline SaidOfAnIdComeRound said_in_a_namespace_of_an_id_come_round_within_its_tick(
    const std::function<std::string()>& record, const std::function<std::string(const std::string&, pid_t)>& judge) {
  static const std::string no_number = "no number of a process here";
  NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; }, [&]() -> std::optional<std::string> {
    if (!mount_a_proc_of_its_own()) return std::nullopt;
    const auto self = platform::this_process_as_proc_shows_it();
    if (!self || !self->identity) return no_number;
    return said_of_an_id_come_round_within_its_tick(record, judge);
  });
  SaidOfAnIdComeRound out{inside.line(), ""};
  if (out.said.empty() && inside.could_not()) out.skipped = "no PID namespace with a /proc of its own can be made here";
  if (out.said == no_number || out.said == "no process could take the id" || out.said == "never within one tick")
    out.skipped = out.said;
  return out;
}

}  // namespace quelby::testing
