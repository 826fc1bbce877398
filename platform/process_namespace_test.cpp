// A job held inside a PID namespace of its own whose /proc is an outer one's, as in a container
// started without a /proc of its own: /proc shows every process by other ids than the kernel's calls
// there take, and the job still finds, lists and ends what its programs started.
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/local_listener.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/job_control_groups.hpp"
#include "testing/job_programs.hpp"
#include "testing/look_limits.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

// A program that starts one process that leaves its session and one whose parent ends at once (an
// orphan that comes to the job's keeper), prints their ids (as the kernel gives them here), and waits.
constexpr const char* escaping_script =
    "setsid sleep 100000 & echo $!; (sleep 100000 & echo $!); echo started; exec sleep 100000";

OsResult<Process> start_escaping_program(Job& job) {
  return quelby::testing::start_in_job(job, "/bin/sh", {"-c", escaping_script});
}

// The ids the program printed before "started".
std::vector<pid_t> printed_ids(Process& process) {
  std::vector<pid_t> ids;
  std::string line;
  for (char c = 0; ::read(process.stdout_pipe(), &c, 1) == 1;) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line == "started") break;
    ids.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
    line.clear();
  }
  return ids;
}

// Pidfds of processes named by this namespace's ids, to see them end (a pidfd turns readable at the
// end, whoever reaps them).
struct Watched {
  std::vector<int> pidfds;
  explicit Watched(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  ~Watched() {
    for (int fd : pidfds)
      if (fd >= 0) ::close(fd);
  }
  bool all_held() const { return std::ranges::none_of(pidfds, [](int fd) { return fd < 0; }); }
  bool all_ended() const {
    return std::ranges::all_of(pidfds, [](int fd) {
      pollfd ended{fd, POLLIN, 0};
      return ::poll(&ended, 1, 0) == 1;
    });
  }
};

// The state /proc gives the process this namespace's kernel calls name `own` ('?' when none).
char state_of(pid_t own) {
  const pid_t shown = shown_id_of_own(own, proc_table_view());
  std::ifstream stat("/proc/" + std::to_string(shown) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

std::string listed(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) text += (text.empty() ? "" : " ") + std::to_string(pid);
  return "[" + text + "]";
}

// What the namespace's first process tells the test; skipped where the machine gives no namespace.
std::string said_inside(const std::function<std::optional<std::string>()>& step) {
  return quelby::testing::said_in_a_pid_namespace_over_the_outer_proc(step);
}

// The job lists the program and both processes it started by the ids fork() gave them, and
// terminate() ends them all. Before, /proc was read by the kernel's ids (other processes there): the
// job found none of them, and terminate() left all three running.
TEST(JobsUnderAnOuterProc, AJobListsAndEndsWhatItsProgramStarted) {
  const std::string said = said_inside([]() -> std::optional<std::string> {
    if (proc_table_view().depth < 2) return "/proc is this namespace's own";
    Job job;
    auto program = start_escaping_program(job);
    if (!program) return "not started: " + program.error().text();
    std::vector<pid_t> expected = printed_ids(*program);
    expected.push_back(program->pid());
    if (expected.size() != 3) return "printed " + listed(expected);
    const Watched watched(expected);
    if (!watched.all_held()) return "no pidfds";
    std::vector<pid_t> members;
    // The orphan comes to the keeper once its parent ended, which it does at once.
    const bool found = quelby::testing::eventually([&] {
      members = job.members();
      std::ranges::sort(members);
      std::ranges::sort(expected);
      return members == expected;
    });
    (void)job.terminate();
    const bool ended = quelby::testing::eventually([&] { return watched.all_ended(); });
    return std::string(found ? "listed" : "listed " + listed(members) + " for " + listed(expected)) + ", " +
           (ended ? "ended" : "left running");
  });
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  EXPECT_EQ(said, "listed, ended");
}

// A holder killed outright: the keepers of its kill-on-close job end what hangs below them, with
// the job's leader held stopped (its own pass would otherwise end what a keeper left). Before, a
// keeper killed its children by the ids /proc lists them by, which name nobody here, and the program
// and what it started ran on.
TEST(JobsUnderAnOuterProc, TheKeepersOfAHolderKilledOutrightEndWhatHangsBelowThem) {
  const std::string said = said_inside([]() -> std::optional<std::string> {
    if (proc_table_view().depth < 2) return "/proc is this namespace's own";
    int report[2];
    if (::pipe(report) != 0) return "pipe";
    const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (holder < 0) return "fork";
    if (holder == 0) {
      ::close(report[0]);
      auto* job = new Job(/*kill_on_close=*/true);
      auto program = start_escaping_program(*job);
      std::vector<pid_t> ids;
      if (program) {
        ids = printed_ids(*program);
        ids.push_back(program->pid());
        ids.push_back(job->group().value_or(0));
      }
      [[maybe_unused]] auto written = ::write(report[1], ids.data(), ids.size() * sizeof(pid_t));
      ::close(report[1]);
      for (;;) ::pause();
    }
    ::close(report[1]);
    std::vector<pid_t> ids(4);
    const ssize_t got = ::read(report[0], ids.data(), ids.size() * sizeof(pid_t));
    ::close(report[0]);
    const pid_t leader = ids.back();
    ids.pop_back();
    if (got != static_cast<ssize_t>((ids.size() + 1) * sizeof(pid_t)) || leader <= 1) {
      quelby::testing::signal_own_child(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      return "the holder started nothing";
    }
    const Watched watched(ids);
    ::kill(leader, SIGSTOP);
    if (!quelby::testing::eventually([&] { return state_of(leader) == 'T'; })) return "the leader did not stop";
    quelby::testing::signal_own_child(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    if (!watched.all_held()) return "no pidfds";
    const bool ended = quelby::testing::eventually([&] { return watched.all_ended(); });
    ::kill(leader, SIGKILL);
    // The namespace's first process is where the ended keepers went: reaped here.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return std::string(ended ? "ended" : "left running");
  });
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  EXPECT_EQ(said, "ended");
}

// A job's program listening on the loopback is told as holding its port by the job's members, as
// a supervisor asks before it takes a service for started. Before, each member's descriptors were
// read in /proc by the kernel's id, which names another process there: the listener was nobody's.
TEST(JobsUnderAnOuterProc, AListenerOfAJobsProgramIsToldAsHeldByItsMembers) {
  const quelby::testing::LookLimitScope wide_looks;
  if (!std::filesystem::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  const std::string said = said_inside([]() -> std::optional<std::string> {
    if (proc_table_view().depth < 2) return "/proc is this namespace's own";
    Job job;
    ProcessOptions options;
    options.program = "/usr/bin/perl";
    options.args = {"-MIO::Socket::INET", "-e",
                    "$| = 1; my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1) "
                    "or die; print $s->sockport, qq(\n); sleep 100000;"};
    options.stdout_target = StdioTarget::pipe();
    options.job = &job;
    auto program = start_process(options);
    if (!program) return "not started: " + program.error().text();
    std::string port;
    for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) port.push_back(c);
    const int number = std::atoi(port.c_str());
    if (number <= 0 || number > 65535) return "no port: " + port;
    const bool held = loopback_listener_is_held_by(static_cast<std::uint16_t>(number), job.members());
    (void)job.terminate();
    return std::string(held ? "held" : "not held");
  });
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  EXPECT_EQ(said, "held");
}

// A process of the outer namespace that wrote itself into the job's control group is listed
// there as 0 to the holder inside, which has no id for it.
std::string whole_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

using quelby::testing::jobs_control_group;

// The stranger runs in this (the outer) namespace; it is forked before the namespace's processes,
// reads the job's control group from `path_pipe`, writes itself into it and says so on `ack_pipe`.
// The job inside then ends: with its control group whole only if nothing but its own is in there.
TEST(JobsUnderAnOuterProc, AProcessOfTheOuterNamespaceThatJoinedTheJobsControlGroupIsNotEnded) {
  int path_pipe[2];
  int ack_pipe[2];
  ASSERT_EQ(::pipe(path_pipe), 0);
  ASSERT_EQ(::pipe(ack_pipe), 0);
  const pid_t stranger = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string path;
    for (char c = 0; ::read(path_pipe[0], &c, 1) == 1 && c != '\n';) path.push_back(c);
    const int procs = ::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    const char joined = procs >= 0 && ::write(procs, "0", 1) == 1 ? 'j' : 'n';
    (void)!::write(ack_pipe[1], &joined, 1);
    for (;;) ::pause();
  }
  const int stranger_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, stranger, 0));
  ASSERT_GE(stranger_pidfd, 0);
  const std::string said = said_inside([&]() -> std::optional<std::string> {
    if (proc_table_view().depth < 2) return "/proc is this namespace's own";
    Job job;
    ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "echo $$; exec sleep 4301"};
    options.stdout_target = StdioTarget::pipe();
    options.job = &job;
    auto program = start_process(options);
    if (!program) return "not started: " + program.error().text();
    for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) {
    }
    const auto group = jobs_control_group(shown_id_of_own(program->pid(), proc_table_view()));
    if (!group) return "jobs have no control group here";
    const std::string line = *group + "\n";
    (void)!::write(path_pipe[1], line.data(), line.size());
    char joined = 0;
    if (::read(ack_pipe[0], &joined, 1) != 1 || joined != 'j') return "the stranger could not join";
    const std::string listed = whole_file(*group + "/cgroup.procs");
    (void)job.terminate();
    return "terminated; the group listed [" + listed + "]";
  });
  pollfd ended{stranger_pidfd, POLLIN, 0};
  const bool stranger_ran_on = ::poll(&ended, 1, 0) == 0;
  (void)::syscall(SYS_pidfd_send_signal, stranger_pidfd, SIGKILL, nullptr, 0);
  ::waitpid(stranger, nullptr, 0);
  ::close(stranger_pidfd);
  for (int fd : {path_pipe[0], path_pipe[1], ack_pipe[0], ack_pipe[1]}) ::close(fd);
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  if (said == "jobs have no control group here" || said == "/proc is this namespace's own") GTEST_SKIP() << said;
  EXPECT_TRUE(said.starts_with("terminated")) << said;
  EXPECT_TRUE(stranger_ran_on) << "the job's end killed a process of the outer namespace that had only joined its "
                                  "control group (" << said << ")";
}

// A child of this process read by the id fork() gave it, under an outer /proc: while it runs, once
// it ended (a zombie not reaped yet) and once reaped, with pidfds and where none may be opened (a
// container's filter of the system calls). Before, where none could be opened the ended child still
// ran: a signal 0 reaches a zombie.
std::string how_a_child_is_read_by_its_own_id() {
  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  if (child == 0) {
    ::close(release[1]);
    char byte = 0;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  if (child < 0) return "no fork";
  std::string said = process_runs_by_own_id(child) ? "runs" : "does not run";
  ::close(release[1]);
  // Waits until it has ended, reaping nothing.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  said += process_runs_by_own_id(child) ? ", ended runs" : ", ended does not";
  ::waitpid(child, nullptr, 0);
  said += process_runs_by_own_id(child) ? ", reaped runs" : ", reaped does not";
  return said;
}

// How two processes of another parent here (one that waits, one that ended and that its parent
// has not reaped) are read by their own ids. Their parent, a child of this process, waits for the
// second to end (reaping nothing) and tells both ids; it reaps and ends once released.
std::string how_another_parents_children_are_read_by_their_own_ids() {
  int told[2];
  int release[2];
  if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return "no pipe";
  const pid_t parent = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  if (parent == 0) {
    ::close(told[0]);
    ::close(release[1]);
    const pid_t waits = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
    if (waits == 0) {
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    const pid_t ended = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
    if (ended == 0) ::_exit(0);
    siginfo_t info{};
    while (ended > 0 && ::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    const pid_t ids[2] = {waits, ended};
    (void)!::write(told[1], ids, sizeof ids);
    char byte = 0;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    for (const pid_t child : ids)
      while (child > 0 && ::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(release[0]);
  if (parent < 0) return "no fork";
  pid_t ids[2] = {0, 0};
  const bool heard = ::read(told[0], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids) && ids[0] > 0 && ids[1] > 0;
  std::string said = !heard ? "no ids told"
                            : std::string(process_runs_by_own_id(ids[0]) ? "waiting runs" : "waiting does not run") +
                                  (process_runs_by_own_id(ids[1]) ? ", ended runs" : ", ended does not");
  ::close(release[1]);
  ::waitpid(parent, nullptr, 0);
  return said;
}

// A zombie is a process that ended whoever its parent is: with pidfds /proc shows its state; where
// no pidfd may be opened, the kernel's wait tells this process's own child, and another parent's is
// found in /proc among this namespace's processes. Before, without pidfds, another parent's zombie
// was counted running (a signal 0 reaches it).
TEST(JobsUnderAnOuterProc, AChildThatEndedIsNotRunningByItsOwnIdWithOrWithoutPidfds) {
  const struct {
    const char* whose;
    std::string (*read)();
    const char* expected;
  } children[] = {
      {"this process's child", how_a_child_is_read_by_its_own_id, "runs, ended does not, reaped does not"},
      {"another parent's children", how_another_parents_children_are_read_by_their_own_ids,
       "waiting runs, ended does not"},
  };
  for (const auto& child : children) {
    SCOPED_TRACE(child.whose);
    for (const auto& row : quelby::testing::said_with_and_without_pidfds(child.read)) {
      SCOPED_TRACE(row.trace());
      if (!row.skipped.empty()) GTEST_SKIP() << row.skipped;
      EXPECT_EQ(row.said, child.expected);
    }
  }
}

}  // namespace
}  // namespace quelby::platform
