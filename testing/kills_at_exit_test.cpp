#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/kills_at_exit.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <optional>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "testing/eventually.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/refused_pidfds.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

// What a shell started for the case left in a session of its own, as it printed it; its output is
// a pipe the leftover holds.
struct Left {
  platform::Process shell;
  pid_t pid = 0;
};
Left leave_in_a_session(const std::string& command) {
  platform::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "setsid " + command + " & echo $!"};
  options.stdout_target = platform::StdioTarget::pipe();
  auto shell = platform::start_process(options);
  EXPECT_TRUE(shell) << shell.error().text();
  Left left{std::move(*shell)};
  std::string line;
  for (char c = 0; ::read(left.shell.stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  left.pid = static_cast<pid_t>(std::atoi(line.c_str()));
  EXPECT_TRUE(ended_within(left.shell, "the shell that leaves a child"));
  return left;
}

// Whether the pipe's other end is still held by someone (no end of file yet).
bool still_held(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

// A test killed outright runs no destructor: what it left ends by itself once it is gone, and held
// the test's pipe until then.
TEST(KillsAtExit, WhatATestLeftEndsOnceTheTestIsKilledOutright) {
  platform::ProcessOptions stands_for_the_test;
  stands_for_the_test.program = "/bin/sleep";
  stands_for_the_test.args = {"600"};
  auto test = platform::start_process(stands_for_the_test);
  ASSERT_TRUE(test) << test.error().text();
  Left left = leave_in_a_session(waits_while_it_runs(test->pid()));
  ASSERT_GT(left.pid, 0);
  const auto ends_it = KillsAtExit::told(left.pid, "tail", "--pid=" + std::to_string(test->pid()) + " ");
  ASSERT_TRUE(eventually([&] { return ::getsid(left.pid) == left.pid; }));
  EXPECT_TRUE(still_held(left.shell.stdout_pipe())) << "the leftover let the test's pipe go";
  ASSERT_TRUE(test->kill(SIGKILL));
  ASSERT_TRUE(test->wait());
  EXPECT_TRUE(eventually([&] { return !quelby::testing::runs_by_own_id(left.pid); })) << "it outlived the test";
  EXPECT_TRUE(eventually([&] { return !still_held(left.shell.stdout_pipe()); }));
}

// Whether `pid` names a process that has not ended (a zombie has).
bool running(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream(quelby::testing::proc_folder_of_own(pid) + "/stat"), stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A waiter of `watched` (a sleep of this test) left in a session of its own by a shell that has
// ended, so it is no child of this process. Told of its number, it is the test's own; found by a
// number alone it stands for whatever took a number once its process ended: another test's waiter
// (it waits while `watched` runs, not while this test does).
struct Stranger {
  platform::Process watched;
  Left left;
};
Stranger start_a_stranger() {
  platform::ProcessOptions stands_for_another_test;
  stands_for_another_test.program = "/bin/sleep";
  stands_for_another_test.args = {"600"};
  auto watched = platform::start_process(stands_for_another_test);
  EXPECT_TRUE(watched) << watched.error().text();
  Left left = leave_in_a_session(waits_while_it_runs(watched->pid()));
  EXPECT_TRUE(eventually([&] {
    std::string comm;
    std::getline(std::ifstream(quelby::testing::proc_folder_of_own(left.pid) + "/comm"), comm);
    return comm == "tail";
  }));
  return {std::move(*watched), std::move(left)};
}

// Each way a hold is taken, of a process that is the test's own, of one that ended and was reaped,
// and of a number that names a process not the test's (as a number come round does): only the
// test's own running process is signalled, the others are held by nothing that reaches them, and a
// hold by bare number of a process that is no unreaped child of this one fails the test.
TEST(KillsAtExit, OnlyTheTestsOwnProcessIsEverSignalledWhateverItsNumberNamesLater) {
  ASSERT_TRUE(platform::kernel_gives_pidfds()) << "holds go by pidfd";
  const auto own_child = [] {
    const pid_t child = fork_test_child(ChildRuns::system_calls);
    if (child == 0) {
      for (;;) ::pause();
    }
    return child;
  };
  enum class Kind { own, own_reaped, process, process_reaped, told, told_ended, stranger_by_number, stranger_found, thread, thread_told };
  struct Case {
    const char* name;
    Kind kind;
    bool held;
    bool flagged;  // the hold fails the test
  };
  const Case cases[] = {
      {"an own child by the number fork gave", Kind::own, true, false},
      {"an own child that ended and was reaped", Kind::own_reaped, false, false},
      {"a started process by its pidfd", Kind::process, true, false},
      {"a started process reaped before its hold ends", Kind::process_reaped, true, false},
      {"a waiter as it told its number", Kind::told, true, false},
      {"a waiter told, ended and reaped before its end", Kind::told_ended, true, false},
      {"another test's waiter by bare number", Kind::stranger_by_number, false, true},
      {"another test's waiter found late", Kind::stranger_found, false, false},
      // A thread's id names no process a pidfd can hold: taken for a child's, or told as a process's,
      // it is a mistake of the test's, not a process that ended.
      {"a thread of this process by its id", Kind::thread, false, true},
      {"a thread's id told as a process's", Kind::thread_told, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Stranger> stranger;
    std::optional<platform::Process> started;
    pid_t target = 0;
    std::optional<KillsAtExit> hold;
    std::atomic<pid_t> thread_id{0};
    std::atomic<bool> thread_may_end{false};
    std::optional<std::thread> thread;
    const auto take = [&](auto make) {
      if (c.flagged) {
        EXPECT_NONFATAL_FAILURE(hold.emplace(make()), "");
      } else {
        hold.emplace(make());
      }
    };
    switch (c.kind) {
      case Kind::own:
      case Kind::own_reaped:
        target = own_child();
        ASSERT_GT(target, 0);
        if (c.kind == Kind::own_reaped) {
          quelby::testing::signal_own_child(target, SIGKILL);
          ASSERT_EQ(::waitpid(target, nullptr, 0), target);
        }
        take([&] { return KillsAtExit(target); });
        break;
      case Kind::process:
      case Kind::process_reaped: {
        platform::ProcessOptions options;
        options.program = "/bin/sleep";
        options.args = {"600"};
        auto process = platform::start_process(options);
        ASSERT_TRUE(process) << process.error().text();
        started.emplace(std::move(*process));
        target = started->pid();
        take([&] { return KillsAtExit(*started); });
        break;
      }
      case Kind::told:
      case Kind::told_ended:
        // It waits while a sleep of this test runs: ending that sleep ends it.
        stranger.emplace(start_a_stranger());
        target = stranger->left.pid;
        take([&] { return KillsAtExit::told(target, "tail", "--pid=" + std::to_string(stranger->watched.pid()) + " "); });
        break;
      case Kind::stranger_by_number:
      case Kind::stranger_found:
        stranger.emplace(start_a_stranger());
        target = stranger->left.pid;
        if (c.kind == Kind::stranger_by_number) take([&] { return KillsAtExit(target); });
        if (c.kind == Kind::stranger_found) take([&] { return KillsAtExit::found_waiter(target); });
        break;
      case Kind::thread:
      case Kind::thread_told:
        thread.emplace([&] {
          thread_id.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          while (!thread_may_end.load()) ::sched_yield();
        });
        ASSERT_TRUE(eventually([&] { return thread_id.load() > 0; }));
        target = thread_id.load();
        if (c.kind == Kind::thread) take([&] { return KillsAtExit(target); });
        if (c.kind == Kind::thread_told) take([&] { return KillsAtExit::told(target, KillsAtExit::this_program()); });
        break;
    }
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->holds(), c.held);
    if (c.kind == Kind::process_reaped) {
      ASSERT_TRUE(started->kill());
      ASSERT_TRUE(started->wait());
    }
    if (c.kind == Kind::told_ended) {
      // Ended and reaped by whoever adopted it: its number is free for any other process now.
      ASSERT_TRUE(stranger->watched.kill());
      ASSERT_TRUE(stranger->watched.wait());
      ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(quelby::testing::proc_folder_of_own(target)); }));
    }
    const bool was_running = running(target);
    const bool sent = hold->kill_now();
    const bool ours_and_running = c.kind == Kind::own || c.kind == Kind::process || c.kind == Kind::told;
    EXPECT_EQ(sent, ours_and_running) << "the end of the hold signalled " << target;
    if (ours_and_running) {
      EXPECT_TRUE(was_running);
      EXPECT_TRUE(eventually([&] { return !running(target); })) << "it outlived its hold";
    }
    if (c.kind == Kind::stranger_by_number || c.kind == Kind::stranger_found) {
      EXPECT_TRUE(running(target)) << "another test's process was ended";
    }
    if (stranger && c.kind != Kind::told_ended) {
      // The sleep it watches is this test's child: it ends with that one within a second.
      (void)stranger->watched.kill();
      (void)stranger->watched.wait();
    }
    if (c.kind == Kind::own) (void)::waitpid(target, nullptr, 0);
    if (thread) {
      thread_may_end.store(true);
      thread->join();
    }
    if (started && c.kind == Kind::process) (void)started->wait();
  }
}


// Who makes a waiter: a child of the test in its PID namespace, the first process of a namespace of
// its own over the test's /proc (its namespace told there), a child of that first process, or such
// a first process whose namespace neither /proc nor a pidfd names.
enum class WaiterMaker { a_child_of_the_test, first_of_a_namespace, child_of_that_first, first_nothing_names };

// Where nothing may name this process's namespace: /proc/<its id>/ns hidden under a mount of this
// mount namespace's own, and pidfd_open refused. Why not, where the machine cannot do it.
std::optional<std::string> why_its_namespace_cannot_be_unnamed() {
  char shown[32] = {};
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || ::readlink("/proc/self", shown, sizeof shown - 1) <= 0)
    return "no mount namespace of its own";
  const std::string hidden = "/proc/" + std::string(shown) + "/ns";
  if (::mount("hidden", hidden.c_str(), "tmpfs", 0, "size=4k") != 0 || !refuse_pidfd_open_with_eperm())
    return "its namespace cannot be hidden here";
  if (platform::this_process_key().pid_namespace != 0) return "its namespace is still told here";
  return std::nullopt;
}

// Run in the namespaced process: a shell that tells its id as the test's /proc shows it (its stat's
// first field) and then becomes the waiter that waits_until_the_test_ends() gives its maker (this
// process, or a child that becomes the shell itself). What the shell told, or "skip: …".
std::optional<std::string> made_waiter_tells_its_id(WaiterMaker maker) {
  if (maker == WaiterMaker::first_nothing_names) {
    if (const auto why = why_its_namespace_cannot_be_unnamed()) return "skip: " + *why;
  }
  int told[2];
  if (::pipe(told) != 0) return std::nullopt;
  const bool made_by_a_child = maker == WaiterMaker::child_of_that_first;
  std::string waits = made_by_a_child ? std::string() : waits_until_the_test_ends();
  const pid_t shell = fork_test_child(ChildRuns::test_code);
  if (shell == 0) {
    if (made_by_a_child) waits = waits_until_the_test_ends();
    const std::string script = "read id rest < /proc/self/stat; echo $id; exec " + waits;
    ::close(told[0]);
    if (::dup2(told[1], 1) != 1) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(told[1]);
  std::string line;
  for (char c = 0; shell > 0 && ::read(told[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
  ::close(told[0]);
  return line.empty() ? std::string("the shell told no id") : line;
}

// Whether the process /proc shows as `shown` sleeps between two looks of tail at what it watches
// (it found that running at the look before): its system call is the sleep.
bool asleep_between_looks(pid_t shown) {
  std::ifstream call("/proc/" + std::to_string(shown) + "/syscall");
  long number = -1;
  return call >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

// A waiter that watches the test's process by the test's id ends at once where that id names no
// process: in a PID namespace the test made, where the test's process has none. The job's program of
// the job groups' test in such a namespace was one, and its look at the program's group found it
// reaped now and then on a loaded machine ("group: none"). Wherever it is made, a waiter looks, finds
// what it watches running, and sleeps until its next look.
TEST(KillsAtExit, AWaiterMadeInAPidNamespaceTheTestMadeWaitsWhileTheTestRuns) {
  if (platform::proc_table_view().depth != 1) GTEST_SKIP() << "this /proc is an outer namespace's";
  if (!std::ifstream("/proc/self/syscall")) GTEST_SKIP() << "no process's system call can be read here";
  // Rows in a namespace of their own: the waiter goes with it, once its first process has ended.
  struct Row {
    const char* name;
    WaiterMaker maker;
    int namespaces;
  };
  for (const Row row : {Row{"a child of the test", WaiterMaker::a_child_of_the_test, 0},
                        Row{"the first of a namespace of its own", WaiterMaker::first_of_a_namespace, CLONE_NEWPID},
                        Row{"a child of that first process", WaiterMaker::child_of_that_first, CLONE_NEWPID},
                        Row{"a first process whose namespace nothing names", WaiterMaker::first_nothing_names,
                            CLONE_NEWPID | CLONE_NEWNS}}) {
    SCOPED_TRACE(row.name);
    NamespacedProcess maker([&] { return row.namespaces == 0 || ::unshare(row.namespaces) == 0; },
                            [&] { return made_waiter_tells_its_id(row.maker); });
    const std::string said = maker.line();
    if (said.empty() && maker.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
    if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
    const pid_t shown = static_cast<pid_t>(std::atoi(said.c_str()));
    ASSERT_GT(shown, 0) << said;
    const KillsAtExit waiter = KillsAtExit::told(shown, "tail");
    std::string verdict = "neither ended nor slept";
    (void)eventually([&] {
      if (!waiter.runs()) verdict = "ended";
      else if (asleep_between_looks(shown) && waiter.runs()) verdict = "waits";
      return verdict != "neither ended nor slept";
    });
    EXPECT_EQ(verdict, "waits");
    EXPECT_EQ(maker.end(), 0);
    if (row.namespaces != 0) {
      EXPECT_TRUE(eventually([&] { return !waiter.runs(); })) << "it outlived its namespace";
    }
  }
}

// A process whose number came from outside, asked again after it ended and its number came round to
// another process: "runs" by number alone, but not once seen by its start while it ran, nor when seen
// only then by a mark the newcomer does not carry. Rows in a PID namespace with a /proc of its own,
// where the newcomer is placed at the number; one row whose process is never ended runs throughout.
std::optional<std::string> seen_again(bool come_round) {
  if (!mount_a_proc_of_its_own()) return std::nullopt;
  const std::string mark = "seen-" + std::to_string(::getpid()) + "-mark";
  int input[2];
  if (::pipe(input) != 0) return "pipe";
  const pid_t first = fork_test_child(ChildRuns::test_code);
  if (first == 0) {
    ::dup2(input[0], 0);
    ::execl("/bin/sh", "sh", "-c", "read line", mark.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  if (first < 0) return "fork";
  const auto carries_the_mark = [&] {
    return command_line_of(platform::shown_id_of_own(first, platform::proc_table_view())).find(mark) != std::string::npos;
  };
  if (!eventually(carries_the_mark)) return "no mark";
  const SeenProcess by_start = SeenProcess::seen(first);
  const SeenProcess by_mark = SeenProcess::seen(first, mark);
  pid_t taker = -1;
  if (come_round) {
    (void)signal_own_child(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    taker = child_at_id(first);
    if (taker <= 0) return "no process could take the number";
  }
  const SeenProcess late = SeenProcess::seen(first, mark);
  const auto said = [](bool yes) { return std::string(yes ? "runs" : "ended"); };
  const std::string answer = "by number: " + said(runs_by_own_id(first)) + "; by start: " + said(by_start.runs()) +
                             "; by mark: " + said(by_mark.runs()) + "; seen late by mark: " + said(late.runs());
  const pid_t left = come_round ? taker : first;
  (void)signal_own_child(left, SIGKILL);
  ::waitpid(left, nullptr, 0);
  ::close(input[1]);
  return answer;
}

TEST(SeenProcess, AProcessSeenOnceIsNotTakenForTheOneThatTookItsNumberAfterItEnded) {
  struct Row {
    bool come_round;
    std::string expected;
  };
  const Row rows[] = {
      {false, "by number: runs; by start: runs; by mark: runs; seen late by mark: runs"},
      {true, "by number: runs; by start: ended; by mark: ended; seen late by mark: ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.come_round ? "its number came round" : "it runs");
    NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                             [&] { return seen_again(row.come_round); });
    const std::string said = inside.line();
    if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own can be made here";
    if (said == "no process could take the number") GTEST_SKIP() << said << " (no next id can be set here)";
    EXPECT_EQ(said, row.expected);
  }
}

// A shell that runs until its input ends.
platform::OsResult<platform::Process> start_a_shell_that_waits_for_a_line() {
  platform::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "read line"};
  options.stdin_target = platform::StdioTarget::pipe();
  return platform::start_process(options);
}

TEST(SeenProcess, NothingGoneOrWithoutTheMarkIsSeen) {
  auto shell = start_a_shell_that_waits_for_a_line();
  ASSERT_TRUE(shell) << shell.error().text();
  const pid_t pid = shell->pid();
  EXPECT_TRUE(eventually([&] { return SeenProcess::seen(pid).runs(); }));
  EXPECT_FALSE(SeenProcess::seen(pid, "a mark nothing of this test carries").was_seen());
  EXPECT_FALSE(SeenProcess::seen(0).was_seen());
  const SeenProcess seen = SeenProcess::seen(pid);
  EXPECT_FALSE(seen.ended()) << "a process that runs has ended";
  shell->close_stdin();
  ASSERT_TRUE(ended_within(*shell, "the shell"));
  EXPECT_FALSE(seen.runs()) << "an ended and reaped process runs on";
  EXPECT_TRUE(seen.ended()) << "an ended and reaped process has not ended";
}

// A look that came after the process ended saw nothing: that is no proof of an end, and a test that
// waits for the end of what it saw must not pass on it (it would pass the very fault it looks for,
// a survivor, whenever its look came too late to see the survivor's start).
TEST(SeenProcess, ALookTakenTooLateProvesNoEnd) {
  platform::ProcessOptions options;
  options.program = "/bin/true";
  auto gone = platform::start_process(options);
  ASSERT_TRUE(gone) << gone.error().text();
  const pid_t pid = gone->pid();
  ASSERT_TRUE(ended_within(*gone, "the program"));
  const SeenProcess too_late = SeenProcess::seen(pid, "a mark nothing of this test carries");
  ASSERT_FALSE(too_late.was_seen());
  EXPECT_FALSE(too_late.ended()) << "a process never seen is taken for one seen to end";
  EXPECT_FALSE(SeenProcess::seen(0).ended());
  EXPECT_FALSE(SeenProcess{}.ended());
}

// A number read once its process may have ended is seen only for a process started within the
// window the caller knew it started in: one started after it (as a newcomer at the number is) is not.
TEST(SeenProcess, OneStartedOutsideTheWindowGivenIsNotSeen) {
  const std::uint64_t before = boot_ticks_now();
  auto shell = start_a_shell_that_waits_for_a_line();
  ASSERT_TRUE(shell) << shell.error().text();
  const pid_t pid = shell->pid();
  ASSERT_TRUE(eventually([&] { return SeenProcess::seen(pid).runs(); }));
  const std::uint64_t after = boot_ticks_now();
  struct Case {
    const char* what;
    std::uint64_t from, until;
    bool seen;
  };
  const Case cases[] = {
      {"the window it started in", before, after, true},
      {"a window that ended before it started", 0, before > 0 ? before - 1 : 0, false},
      {"a window that began after it started", after + 1, after + 100, false},
  };
  for (const auto& c : cases) {
    const auto seen = SeenProcess::started_within(pid, c.from, c.until);
    EXPECT_EQ(seen.was_seen(), c.seen) << c.what;
    EXPECT_EQ(seen.runs(), c.seen) << c.what;
  }
  EXPECT_FALSE(SeenProcess::started_within(pid, before, after, "a mark nothing of this test carries").was_seen());
  const auto seen = SeenProcess::started_within(pid, before, after);
  shell->close_stdin();
  ASSERT_TRUE(ended_within(*shell, "the shell"));
  EXPECT_FALSE(seen.runs()) << "an ended and reaped process runs on";
}

}  // namespace
}  // namespace quelby::testing
