#include "platform/process_facts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <map>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/refused_pidfds.hpp"
#include "testing/stop_passing_tracer.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

// Outside any namespace of its own the table is this process's: every id /proc gives is the
// kernel's, and nothing more is read to say so.
TEST(ProcTableView, WhereProcIsThisNamespacesOwnItsIdsAreTheKernels) {
  const ProcTableView view = proc_table_view();
  if (view.depth > 1) GTEST_SKIP() << "this test program runs under a /proc of an outer PID namespace";
  EXPECT_EQ(view.self, ::getpid());
  EXPECT_EQ(view.parent, ::getppid());
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    (void)!::read(-1, &byte, 1);
    ::_exit(0);
  }
  EXPECT_EQ(own_id_of_shown(child, view), child);
  EXPECT_EQ(own_id_of_shown(view.self, view), view.self);
  ::waitpid(child, nullptr, 0);
}

// In a PID namespace whose /proc is an outer one's, /proc shows this process, its parent and its
// children by other ids than the kernel's calls take: each row's id as /proc shows it is turned
// into the id fork() gave (or none for a process outside the namespace, which has no id here).
TEST(ProcTableView, UnderAnOuterProcEachShownIdIsTurnedIntoThisNamespacesOrNone) {
  auto run = quelby::testing::run_in_a_pid_namespace_over_the_outer_proc([] {
    const ProcTableView view = proc_table_view();
    if (view.depth < 2) return std::string("depth ") + std::to_string(view.depth);
    int ready[2];
    if (::pipe(ready) != 0) return std::string("pipe");
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (child == 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);  // the child closed its end: it runs
    ::close(ready[0]);
    // The child as /proc shows it: the one entry of this process's children list there.
    std::string shown_child;
    {
      std::ifstream children("/proc/" + std::to_string(view.self) + "/task/" + std::to_string(view.self) + "/children");
      children >> shown_child;
    }
    struct Row {
      const char* what;
      pid_t shown;
      pid_t expected;
    };
    const std::vector<Row> rows = {
        {"the child", shown_child.empty() ? 0 : static_cast<pid_t>(std::stol(shown_child)), child},
        {"this process", view.self, ::getpid()},
        {"its parent, outside the namespace", view.parent, 0},
        {"the outer namespace's first process", 1, 0},
    };
    std::string said = std::to_string(view.self);
    for (const auto& row : rows) {
      const pid_t got = own_id_of_shown(row.shown, view);
      if (got != row.expected)
        said += std::string("; ") + row.what + " shown as " + std::to_string(row.shown) + " turned into " +
                std::to_string(got) + ", not " + std::to_string(row.expected);
    }
    quelby::testing::signal_own_child(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return said;
  });
  if (!run) GTEST_SKIP() << "no PID namespace can be made here (" << run.error() << ")";
  ASSERT_FALSE(run->outside_tag.empty());
  // The process said its id as /proc shows it first: the one the outside reads too.
  EXPECT_EQ(run->said, run->outside_tag.substr(0, run->outside_tag.find('+')));
}

// A held process that ended and was reaped, whose id a new process took: the hold tells it is no
// longer the one and its signal reaches nobody, in a namespace with a /proc of its own (where the
// id /proc shows came round) and under an outer /proc (where the id this namespace's calls take
// came round).
TEST(HeldProcess, OneWhoseIdCameRoundIsNotTheOneAndItsSignalReachesNobody) {
  struct Row {
    const char* where;
    int namespaces;
    bool own_proc;
  };
  for (const Row& row : {Row{"with a /proc of its own", CLONE_NEWPID | CLONE_NEWNS, true},
                         Row{"under an outer /proc", CLONE_NEWPID, false}}) {
    SCOPED_TRACE(row.where);
    quelby::testing::NamespacedProcess inside([&] { return ::unshare(row.namespaces) == 0; },
                                              [&]() -> std::optional<std::string> {
      if (row.own_proc && !quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
      const ProcTableView view = proc_table_view();
      const pid_t first = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
      if (first == 0) {
        for (;;) ::pause();
      }
      if (first < 0) return "fork";
      auto held = HeldProcess::of_shown(shown_id_of_own(first, view), view);
      quelby::testing::signal_own_child(first, SIGKILL);
      ::waitpid(first, nullptr, 0);
      if (!held) return "the first was not held";
      const pid_t next = quelby::testing::child_at_id(first);
      if (next <= 0) return "no process could take the id";
      std::string told = held->still_the_one() ? "the one" : "not the one";
      told += held->signal(SIGKILL) ? ", signalled" : ", not signalled";
      told += held->ended_by(std::chrono::steady_clock::now()) ? ", ended" : ", running";
      int status = 0;
      told += ::waitpid(next, &status, WNOHANG) == 0 ? "; the next runs on" : "; the next ended";
      quelby::testing::signal_own_child(next, SIGKILL);
      ::waitpid(next, nullptr, 0);
      return told;
    });
    const std::string said = inside.line();
    if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
    if (said == "no process could take the id") GTEST_SKIP() << said << " " << row.where;
    EXPECT_EQ(said, "not the one, not signalled, ended; the next runs on");
  }
}

// A child of the test in process group `group` (0: one of its own, which it leads), running as
// `account` when one is given; it waits until killed. Its parent alone moves it there (a move of
// its own could come after the test moved it on), so the group holds it once this returns.
pid_t child_in_group(pid_t group, std::optional<uid_t> account = std::nullopt) {
  const pid_t parent = ::getpid();
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    if (account && (::setgroups(0, nullptr) != 0 || ::setgid(*account) != 0 || ::setuid(*account) != 0)) ::_exit(100);
    // It dies with the test's thread, however the test ends (set after the change of account,
    // which clears it).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(101);
    for (;;) ::pause();
  }
  if (child > 0) (void)::setpgid(child, group == 0 ? child : group);
  if (child > 0 && account) quelby::testing::eventually([&] { return process_account_uid(child) == account; });
  return child;
}

// What the test, as its parent, was told of a child: each stop and going on, then its end when
// `to_its_end` (otherwise only what is told already).
std::string told_of(pid_t child, bool to_its_end) {
  std::string told;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(child, &status, WUNTRACED | WCONTINUED | (to_its_end ? 0 : WNOHANG));
    if (got != child) return told;
    if (!told.empty()) told += ", ";
    if (WIFSTOPPED(status)) told += "stopped";
    if (WIFCONTINUED(status)) told += "went on";
    if (WIFSIGNALED(status)) return told + (WTERMSIG(status) == SIGKILL ? "killed" : "ended by a signal");
    if (WIFEXITED(status)) return told + "exited";
  }
}

// A group's processes are held by pidfds, judged, stopped and killed one by one: one that joined
// the group, before the look or once the others were stopped, is ended with it; one that left it before, or was moved out of it once stopped, goes
// on; one of another account in it is never signalled at all (and does not keep the account's own
// from being ended). Each row's processes are the test's own children, so every stop and end is
// told to it.
TEST(StoppedGroup, EachProcessOfTheGroupThatRunsAsTheAccountAloneIsStoppedAndKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another account is made only by root";
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds; the group is then ended by its number";
  constexpr uid_t other_account = 65534;
  struct Row {
    const char* what;
    bool stranger;                 // a process of another account joins the group
    bool leaves_before;            // a member leaves the group before the look
    bool moved_out_once_stopped;   // a member is moved out of the group between the stop and the kill
    bool joins_once_stopped;       // a process of the session joins the group between the stop and the kill
    std::map<std::string, std::string> told;  // what each process's parent was told
  };
  const Row rows[] = {
      {"the leader and a process that joined", false, false, false, false,
       {{"leader", "stopped, killed"}, {"joined", "stopped, killed"}}},
      {"and one that left before", false, true, false, false,
       {{"leader", "stopped, killed"}, {"joined", "stopped, killed"}, {"left", ""}}},
      {"and one of another account", true, false, false, false,
       {{"leader", "stopped, killed"}, {"joined", "stopped, killed"}, {"stranger", ""}}},
      {"and one moved out once stopped", false, false, true, false,
       {{"leader", "stopped, killed"}, {"joined", "stopped, killed"}, {"moved", "stopped, went on"}}},
      {"and one that joined once the others were stopped", false, false, false, true,
       {{"leader", "stopped, killed"}, {"joined", "stopped, killed"}, {"late", "killed"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::map<std::string, pid_t> children;
    children["leader"] = child_in_group(0);
    const pid_t group = children["leader"];
    ASSERT_GT(group, 0);
    children["joined"] = child_in_group(group);
    if (row.stranger) children["stranger"] = child_in_group(group, other_account);
    if (row.leaves_before) {
      children["left"] = child_in_group(group);
      ASSERT_EQ(::setpgid(children["left"], children["left"]), 0);
    }
    if (row.moved_out_once_stopped) children["moved"] = child_in_group(group);
    // In a group of its own until the others are stopped.
    if (row.joins_once_stopped) children["late"] = child_in_group(0);
    for (const auto& [name, pid] : children) ASSERT_GT(pid, 0) << name;

    auto stopped = StoppedGroup::stop(group, ::geteuid(), quelby::testing::eventually_deadline());
    if (!stopped) {
      ADD_FAILURE() << "the group was not stopped";
      for (const auto& [name, pid] : children) {
        quelby::testing::signal_own_child(pid, SIGKILL);
        (void)told_of(pid, true);
      }
      continue;
    }
    if (row.moved_out_once_stopped) {
      ASSERT_TRUE(quelby::testing::eventually([&] {
        return HeldProcess::of_shown(children["moved"], proc_table_view())->stopped();
      }));
      // Its parent moves it (it has not run another program, and shares the parent's session).
      ASSERT_EQ(::setpgid(children["moved"], children["moved"]), 0);
    }
    if (row.joins_once_stopped) {
      ASSERT_EQ(::setpgid(children["late"], group), 0);
    }
    // What each parent is told while the group is stopped: a stop is told only while it lasts.
    std::map<std::string, std::string> told;
    auto tell = [&](const std::string& name, bool to_its_end) {
      const std::string more = told_of(children[name], to_its_end);
      if (!more.empty()) told[name] += (told[name].empty() ? "" : ", ") + more;
      return told[name];
    };
    for (const auto& [name, pid] : children) tell(name, false);
    stopped->kill();
    for (const auto& [name, pid] : children) {
      if (row.told.at(name).ends_with("killed")) {
        tell(name, true);
        continue;
      }
      // It runs on, let go on once stopped or never signalled at all, and is ended here.
      if (row.told.at(name).ends_with("went on"))
        quelby::testing::eventually([&] { return tell(name, false).ends_with("went on"); });
      else
        tell(name, false);
      const std::string runs_on = told[name];
      quelby::testing::signal_own_child(pid, SIGKILL);
      (void)told_of(pid, true);
      told[name] = runs_on;
    }
    EXPECT_EQ(told, row.told);
  }
}

// A group's number is free again once its last process is gone, and the next process to lead a
// group may take it: one that does between the stop and the kill is not the group held, and is
// never signalled. Placed by the namespace's next id, in a PID namespace of the test's own.
TEST(StoppedGroup, AGroupWhoseNumberCameRoundBetweenTheStopAndTheKillIsNeverSignalled) {
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds; the group is then ended by its number";
  quelby::testing::NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                                            []() -> std::optional<std::string> {
    if (!quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
    const pid_t first = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (first == 0) {
      (void)::setpgid(0, 0);
      for (;;) ::pause();
    }
    if (first < 0) return "fork";
    (void)::setpgid(first, first);
    auto stopped = StoppedGroup::stop(first, ::geteuid(), quelby::testing::eventually_deadline());
    if (!stopped) return "the group was not stopped";
    // The group's one process ends, and a process that takes its id leads a group of that number.
    quelby::testing::signal_own_child(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    const pid_t next = quelby::testing::child_at_id(first);
    if (next <= 0) return "no process could take the id";
    (void)::setpgid(next, next);
    if (::getpgid(next) != first) return "the next leads no group of that number";
    stopped->kill();
    // A stop of the test's own comes after whatever the kill sent: the first thing told of the
    // next is that stop when nothing reached it, its end when the kill did.
    ::kill(next, SIGSTOP);
    int status = 0;
    const bool reached = ::waitpid(next, &status, WUNTRACED) == next && !WIFSTOPPED(status);
    quelby::testing::signal_own_child(next, SIGKILL);
    (void)told_of(next, true);
    return std::string(reached ? "signalled" : "untouched");
  });
  const std::string said = inside.line();
  if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
  if (said == "no process could take the id") GTEST_SKIP() << said;
  EXPECT_EQ(said, "untouched") << "the next group of the number was signalled";
}


// The state /proc shows for process `shown` ('?' when it is gone).
char state_of(pid_t shown) {
  std::ifstream stat("/proc/" + std::to_string(shown) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A child of the test that moves itself into `group` and runs `program` (the shell or perl) with
// `script` there.
pid_t script_in_group(pid_t group, const char* program, const char* script, int in = -1, int out = -1) {
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    // It dies with the test's thread, however the test ends (kept across the program it runs).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(104);
    if (::setpgid(0, group) != 0) ::_exit(100);
    if (in >= 0 && ::dup2(in, 0) != 0) ::_exit(101);
    if (out >= 0 && ::dup2(out, 1) != 1) ::_exit(102);
    ::execl(program, program, program == std::string_view("/bin/sh") ? "-c" : "-e", script, static_cast<char*>(nullptr));
    ::_exit(103);
  }
  if (child > 0) (void)::setpgid(child, group);
  return child;
}

// A member traced by another process of the account (outside the group) is never stopped: its
// tracer takes the stop and lets it go on. What such a member forks after the look is of the group
// all the same, and the kill ends it with the member.
TEST(StoppedGroup, WhatATracedMemberForksAfterTheStopIsEndedByTheKill) {
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds; the group is then ended by its number";
  const pid_t leader = child_in_group(0);
  ASSERT_GT(leader, 0);
  int to_member[2], from_member[2];
  ASSERT_EQ(::pipe(to_member), 0);
  ASSERT_EQ(::pipe(from_member), 0);
  // It waits for a line, starts a process in the group, says its id and waits.
  const pid_t member = script_in_group(leader, "/bin/sh", "read x; sleep 100000 & echo $!; read y", to_member[0], from_member[1]);
  ASSERT_GT(member, 0);
  ::close(to_member[0]);
  ::close(from_member[1]);
  const pid_t tracer = quelby::testing::tracer_letting_go_on(member);
  if (tracer <= 0) {
    quelby::testing::signal_own_child(member, SIGKILL);
    quelby::testing::signal_own_child(leader, SIGKILL);
    (void)told_of(member, true);
    (void)told_of(leader, true);
    ASSERT_EQ(tracer, 0) << "no tracer could start";
    GTEST_SKIP() << "the member could not be traced here";
  }
  // The member is never stopped (the stop is not waited for: it is traced).
  auto stopped = StoppedGroup::stop(leader, ::geteuid(), quelby::testing::eventually_deadline());
  ASSERT_TRUE(stopped);
  const bool member_held = std::ranges::any_of(stopped->held(), [&](const HeldProcess& p) { return p.shown() == member; });
  // The member, answered as stopped, starts a process of the group.
  ASSERT_EQ(::write(to_member[1], "go\n", 3), 3);
  std::string line;
  char byte = 0;
  while (::read(from_member[0], &byte, 1) == 1 && byte != '\n') line += byte;
  const pid_t forked = line.empty() ? 0 : static_cast<pid_t>(std::stol(line));
  ASSERT_GT(forked, 0);
  ASSERT_TRUE(quelby::testing::eventually([&] { return ::getpgid(forked) == leader; }));
  stopped->kill();
  (void)told_of(member, true);
  // A killed process is gone (or a zombie) a moment after the signal, not at once on a busy machine.
  const bool outlives = !quelby::testing::eventually([&] {
    const char after = state_of(shown_id_of_own(forked, proc_table_view()));
    return after == '?' || after == 'Z' || after == 'X';
  });
  quelby::testing::signal_own_child(forked, SIGKILL);
  quelby::testing::signal_own_child(leader, SIGKILL);
  (void)told_of(leader, true);
  (void)told_of(tracer, true);
  ::close(to_member[1]);
  ::close(from_member[0]);
  EXPECT_TRUE(member_held);
  EXPECT_FALSE(outlives) << "a process of the group, forked by a member after the stop, runs on after the kill";
}

// Reproducer (a fault, not mended): where a sandbox refuses pidfd_open with EPERM (a container's
// filter of system calls it does not know does so) kernel_gives_pidfds() answers yes, as the call
// did not fail with ENOSYS, yet no process can be held: StoppedGroup::stop holds not even the
// leader and answers none, and ending a task then ends nothing of its group, neither through pidfds
// nor by the group's number. Run in a child of the test under such a filter. Fails every run (5 of 5).
TEST(StoppedGroup, WhereASandboxRefusesPidfdsTheGroupIsStillEnded) {
#ifndef SYS_pidfd_open
  GTEST_SKIP() << "no pidfd_open here";
#else
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    ::close(said[0]);
    const pid_t leader = child_in_group(0);
    if (leader <= 0) ::_exit(1);
    std::string outcome;
    if (!quelby::testing::refuse_pidfd_open_with_eperm()) {
      outcome = "no filter";
    } else {
      outcome = std::string("pidfds said given: ") + (kernel_gives_pidfds() ? "yes" : "no") + "; ";
      auto stopped = StoppedGroup::stop(leader, ::geteuid(), quelby::testing::eventually_deadline());
      if (stopped) stopped->kill();
      int status = 0;
      const bool ended = ::waitpid(leader, &status, WNOHANG) == leader ||
                         (stopped && ::waitpid(leader, &status, 0) == leader);
      outcome += std::string("group ") + (stopped ? "held" : "not held") + ", " + (ended ? "ended" : "runs on");
    }
    (void)!::write(said[1], outcome.data(), outcome.size());
    quelby::testing::signal_own_child(leader, SIGKILL);
    (void)::waitpid(leader, nullptr, 0);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(said[1]);
  std::string outcome;
  char buffer[256];
  for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(got));
  ::close(said[0]);
  (void)::waitpid(child, nullptr, 0);
  if (outcome == "no filter") GTEST_SKIP() << "no filter of system calls could be set here";
  EXPECT_TRUE(outcome.ends_with("ended")) << outcome;
#endif
}

// Whether any process /proc shows in group `group` still runs (one ended and not yet reaped
// runs no more).
bool group_runs(pid_t group) {
  for (pid_t shown : processes_in_group(group).shown) {
    const char state = state_of(shown);
    if (state != '?' && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Kills whatever still runs in group `group` (the test's own leftovers, held first).
void end_what_runs_in(pid_t group) {
  for (pid_t shown : processes_in_group(group).shown)
    if (auto held = HeldProcess::of_shown(shown, proc_table_view())) (void)held->signal(SIGKILL);
}

// A member that starts process after process of the group as fast as it can is stopped with what
// it started so far, and the kill ends all of it: nothing of the group runs on after it.
TEST(StoppedGroup, AMemberStartingProcessesInALoopIsEndedWithAllItStarted) {
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds; the group is then ended by its number";
  const pid_t leader = child_in_group(0);
  ASSERT_GT(leader, 0);
  // At most 1,000, so that a stop that never comes cannot fill the machine.
  const pid_t member = script_in_group(
      leader, "/bin/sh", "i=0; while [ $i -lt 1000 ]; do sleep 100000 & i=$((i+1)); done; wait");
  ASSERT_GT(member, 0);
  // Stopped while it is at it.
  ASSERT_TRUE(quelby::testing::eventually([&] { return processes_in_group(leader).shown.size() > 20; }));
  auto stopped = StoppedGroup::stop(leader, ::geteuid(), quelby::testing::eventually_deadline());
  ASSERT_TRUE(stopped);
  stopped->kill();
  (void)told_of(member, true);
  (void)told_of(leader, true);
  const bool ended = quelby::testing::eventually([&] { return !group_runs(leader); });
  const std::size_t left = processes_in_group(leader).shown.size();
  end_what_runs_in(leader);
  EXPECT_TRUE(ended) << left << " processes of the group run on after the kill";
}

// What a member does to itself to be no more of the group's, or the account's.
enum class Leaving { its_own_group, its_own_session, a_set_uid_program };

// A member of group `group` running as `account` that, once it reads a byte on `go`, waits `after`
// (turning, not sleeping), does `how`, and then says 'L' on `told` (the set-uid program says it itself); it waits
// until killed. Its parent puts it in the group before this returns.
pid_t leaving_member(pid_t group, uid_t account, Leaving how, const std::string& set_uid_shell, int go, int told,
                     std::chrono::microseconds after) {
  const pid_t parent = ::getpid();
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    if (account != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(account) != 0 || ::setuid(account) != 0))
      ::_exit(100);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(101);
    char byte = 0;
    if (::read(go, &byte, 1) != 1) ::_exit(102);
    for (const auto until = std::chrono::steady_clock::now() + after; std::chrono::steady_clock::now() < until;) {
    }
    switch (how) {
      case Leaving::its_own_group:
        if (::setpgid(0, 0) != 0) ::_exit(103);
        break;
      case Leaving::its_own_session:
        if (::setsid() < 0) ::_exit(103);
        break;
      case Leaving::a_set_uid_program:
        if (::dup2(told, 3) != 3) ::_exit(103);
        // -p keeps the effective user the program's owner gave it.
        ::execl(set_uid_shell.c_str(), "sh", "-p", "-c", "printf L >&3; exec sleep 100000", static_cast<char*>(nullptr));
        ::_exit(104);
    }
    (void)!::write(told, "L", 1);
    for (;;) ::pause();
  }
  if (child > 0) (void)::setpgid(child, group);
  return child;
}

// A member that leaves the group (its own group, its own session) or becomes another account's
// (a set-uid program) at any point of the stop: before the look, between its hold and its check,
// between its check and its stop, or not before the stop lands. Whatever the point, it is never
// left stopped, and it is killed only if it was still the group's and the account's once stopped:
// one that left goes on (what is of the job still ends with the job). The points close in, round
// after round, on the one where the member leaves just as it is looked at (halving the span between
// the latest point at which it left before and the earliest at which it stayed, and widening it again
// once it is too narrow to halve); the outcomes seen are said.
TEST(StoppedGroup, AMemberLeavingAtAnyPointOfTheStopIsNeverLeftStoppedNorKilledOnceItLeft) {
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds; the group is then ended by its number";
  const bool root = ::geteuid() == 0;
  constexpr uid_t other_account = 65534;
  // A shell that runs as an account nobody uses (`owner`) for the other account, which alone may
  // reach it; root alone can make one. Removed when the test ends, however it ends but killed.
  constexpr uid_t owner = 65533;
  struct SetUidShell {
    char folder[32] = "/tmp/quelby-set-uid-XXXXXX";
    std::string path;
    explicit SetUidShell(bool can) {
      if (!can || ::mkdtemp(folder) == nullptr) return;
      path = std::string(folder) + "/sh";
      std::ifstream from("/bin/dash", std::ios::binary);
      std::ofstream(path, std::ios::binary) << from.rdbuf();
      if (::chown(folder, 0, other_account) != 0 || ::chmod(folder, 0750) != 0 ||
          ::chown(path.c_str(), owner, other_account) != 0 || ::chmod(path.c_str(), 04750) != 0)
        path.clear();
    }
    ~SetUidShell() {
      ::unlink((std::string(folder) + "/sh").c_str());
      ::rmdir(folder);
    }
  } const shell(root);
  const std::string& set_uid_shell = shell.path;
  struct Row {
    const char* what;
    Leaving how;
  };
  const Row rows[] = {{"its own group", Leaving::its_own_group},
                      {"its own session", Leaving::its_own_session},
                      {"a set-uid program", Leaving::a_set_uid_program}};
  constexpr int rounds = 60;
  // How long a stop and kill of a leader and one member takes here, to spread the points over.
  std::chrono::microseconds stop_takes{0};
  {
    const pid_t leader = child_in_group(0);
    const pid_t member = child_in_group(leader);
    ASSERT_GT(member, 0);
    const auto began = std::chrono::steady_clock::now();
    if (auto stopped = StoppedGroup::stop(leader, ::geteuid(), quelby::testing::eventually_deadline())) stopped->kill();
    stop_takes = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    for (pid_t pid : {member, leader}) {
      quelby::testing::signal_own_child(pid, SIGKILL);
      (void)told_of(pid, true);
    }
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.how == Leaving::a_set_uid_program && set_uid_shell.empty()) {
      std::cout << "[ skipped ] a set-uid program: only root can make one here\n";
      continue;
    }
    // The set-uid row's processes run as another account than root's, which the program leaves.
    const uid_t account = row.how == Leaving::a_set_uid_program ? other_account : ::geteuid();
    std::map<std::string, int> seen;
    // The member left before the look when it waited `left_before`, and stayed when it waited `stayed`.
    std::chrono::microseconds left_before{0}, stayed = stop_takes * 3 / 2;
    for (int round = 0; round < rounds; ++round) {
      if (stayed - left_before < std::chrono::microseconds(2)) {
        const auto middle = (left_before + stayed) / 2;
        left_before = std::max(std::chrono::microseconds(0), middle - std::chrono::microseconds(50));
        stayed = middle + std::chrono::microseconds(50);
      }
      const auto after = (left_before + stayed) / 2;
      int go[2], told[2];
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
      const pid_t leader = child_in_group(0, account == ::geteuid() ? std::nullopt : std::optional<uid_t>(account));
      ASSERT_GT(leader, 0);
      const pid_t member = leaving_member(leader, account, row.how, set_uid_shell, go[0], told[1], after);
      ASSERT_GT(member, 0);
      ::close(go[0]);
      ::close(told[1]);
      ASSERT_TRUE(quelby::testing::eventually([&] { return process_account_uid(member) == account; }));
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      auto stopped = StoppedGroup::stop(leader, account, quelby::testing::eventually_deadline());
      ASSERT_TRUE(stopped);
      stopped->kill();
      (void)told_of(leader, true);
      // What its parent is told now, and once the test ends it (with a signal of its own, so that
      // the kill's end is told from the test's).
      std::string told_now = told_of(member, false);
      bool left_stopped = false;
      if (!told_now.ends_with("killed")) {
        // Not yet told ended: it runs on, is stopped for good, or its kill has yet to land. A
        // member that left says so once it goes on; one that stayed was killed.
        const bool settled = quelby::testing::eventually([&] {
          const char state = state_of(shown_id_of_own(member, proc_table_view()));
          pollfd word{told[0], POLLIN, 0};
          return state == 'Z' || state == '?' || (state != 'T' && state != 't' && ::poll(&word, 1, 0) == 1);
        });
        const char state = state_of(shown_id_of_own(member, proc_table_view()));
        left_stopped = !settled && (state == 'T' || state == 't');
      }
      quelby::testing::signal_own_child(member, SIGTERM);
      told_now += ", " + told_of(member, true);
      char left = 0;
      const bool said_left = ::read(told[0], &left, 1) == 1 && left == 'L';
      ::close(go[1]);
      ::close(told[0]);
      // A stop is told only while it lasts: one ended or let go on at once is told so alone.
      const std::string outcome = told_now.find("killed") != std::string::npos    ? "stopped, killed"
                                  : told_now.find("went on") != std::string::npos ? "stopped, went on"
                                  : left_stopped                                    ? "left stopped"
                                                                                    : "";
      ++seen[(outcome.empty() ? std::string("never signalled") : outcome) + (said_left ? " (left)" : " (stayed)")];
      if (outcome.empty()) left_before = after;
      if (outcome.ends_with("killed")) stayed = after;
    }
    std::string said;
    for (const auto& [outcome, times] : seen) said += outcome + ": " + std::to_string(times) + "; ";
    std::cout << "[ outcomes ] " << row.what << ": " << said << "\n";
    // A member killed stayed; one never signalled, or stopped and let go on, left.
    for (const auto& [outcome, times] : seen)
      EXPECT_TRUE(outcome == "stopped, killed (stayed)" || outcome == "never signalled (left)" ||
                  outcome == "stopped, went on (left)")
          << outcome << " (" << times << " of " << rounds << ")";
  }
}

// A member traced by another process is never stopped when its tracer takes the stop and lets it
// go on: the stop does not wait for it to the end of its bound (here far beyond the test's), and
// the kill ends it all the same.
TEST(StoppedGroup, AMemberItsTracerKeepsRunningDoesNotHoldTheStopToItsBound) {
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds; the group is then ended by its number";
  const pid_t leader = child_in_group(0);
  ASSERT_GT(leader, 0);
  const pid_t member = child_in_group(leader);
  ASSERT_GT(member, 0);
  const pid_t tracer = quelby::testing::tracer_letting_go_on(member);
  if (tracer <= 0) {
    for (pid_t pid : {member, leader}) {
      quelby::testing::signal_own_child(pid, SIGKILL);
      (void)told_of(pid, true);
    }
    ASSERT_EQ(tracer, 0) << "no tracer could start";
    GTEST_SKIP() << "the member could not be traced here";
  }
  std::optional<std::optional<StoppedGroup>> stopped;
  std::atomic<bool> returned = false;
  std::thread stopping([&] {
    stopped.emplace(StoppedGroup::stop(leader, ::geteuid(), std::chrono::steady_clock::now() + std::chrono::hours(1)));
    returned = true;
  });
  const bool in_time = quelby::testing::eventually([&] { return returned.load(); });
  // Without it the stop waits on: the member's end lets it return.
  if (!in_time) quelby::testing::signal_own_child(member, SIGKILL);
  stopping.join();
  ASSERT_TRUE(stopped && *stopped);
  (*stopped)->kill();
  const std::string member_told = told_of(member, true);
  (void)told_of(leader, true);
  (void)told_of(tracer, true);
  EXPECT_TRUE(in_time) << "the stop waited for a member its tracer keeps running";
  EXPECT_TRUE(member_told.ends_with("killed")) << member_told;
}

// An ender killed outright between its stop and its kill leaves the group stopped: a later end
// holds what it left, stopped, and ends it all (nothing of the group runs on, nothing stays
// stopped for good).
TEST(StoppedGroup, AGroupLeftStoppedByAnEnderKilledOutrightIsEndedByTheNext) {
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds; the group is then ended by its number";
  const pid_t leader = child_in_group(0);
  ASSERT_GT(leader, 0);
  const pid_t member = child_in_group(leader);
  ASSERT_GT(member, 0);
  const pid_t ender = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (ender == 0) {
    auto stopped = StoppedGroup::stop(leader, ::geteuid(), quelby::testing::eventually_deadline());
    // Killed outright before the kill, its hold's end never runs.
    ::kill(::getpid(), stopped ? SIGKILL : SIGTERM);
    ::_exit(1);
  }
  ASSERT_GT(ender, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ender, &status, 0), ender);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the ender did not stop the group";
  EXPECT_EQ(told_of(leader, false), "stopped");
  EXPECT_EQ(told_of(member, false), "stopped");
  auto again = StoppedGroup::stop(leader, ::geteuid(), quelby::testing::eventually_deadline());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->held().size(), 2u);
  again->kill();
  EXPECT_TRUE(told_of(member, true).ends_with("killed"));
  EXPECT_TRUE(told_of(leader, true).ends_with("killed"));
}

}  // namespace
}  // namespace quelby::platform
