#include "platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"
#include "testing/child_program.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/hung_fuse.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/signalled_process.hpp"
#include "testing/machine_claim.hpp"
#include "testing/forked_child.hpp"
#include "testing/job_control_groups.hpp"
#include "testing/job_programs.hpp"
#include "testing/refused_pidfds.hpp"
#include "testing/running_threads.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/pipe_names_around_an_end.hpp"
#include "testing/child_output.hpp"
#include "testing/quiet_writes.hpp"
#include "testing/scoped_signal_handler.hpp"
#include "testing/signal_storm.hpp"
#include "testing/test_fork.hpp"
#include "testing/time_budget.hpp"
#include "testing/unix_socket_peers.hpp"
#include "testing/working_folder.hpp"

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;
using quelby::testing::ChildCommands;
using quelby::testing::runs_by_own_id;
using quelby::testing::test_child_path;

ProcessOptions child_options(const ChildCommands& commands) {
  ProcessOptions options;
  options.program = test_child_path();
  options.args = commands.args();
  options.stdout_target = StdioTarget::pipe();
  return options;
}

// A child started in `job` with its output thrown away.
ProcessOptions quiet_job_child_options(const ChildCommands& commands, Job& job) {
  ProcessOptions options = child_options(commands);
  options.stdout_target = StdioTarget::null_device();
  options.job = &job;
  return options;
}

// Runs the child to its end and returns its standard output.
std::string run_for_output(const ProcessOptions& options) {
  auto process = start_process(options);
  EXPECT_TRUE(process) << process.error().text();
  if (!process) return {};
  auto output = quelby::testing::stdout_of(*process);
  auto status = process->wait();
  EXPECT_TRUE(status && status->success());
  return output.value_or("<unreadable>");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A descriptor the parent holds open and inheritable, as a careless library would leave one.
int open_inheritable_null() {
  int fd = ::open("/dev/null", O_RDONLY);
  EXPECT_GE(fd, 3);
  return fd;
}

class ProcessTest : public quelby::testing::MachineRootTest {};

TEST_F(ProcessTest, ChildInheritsOnlyTheListedDescriptors) {
  int stray = open_inheritable_null();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // both ends inheritable

  auto options = child_options(ChildCommands().list_fds().write_fd(pipe_fds[1], "through the listed pipe"));
  options.inherited_fds = {pipe_fds[1]};
  EXPECT_EQ(run_for_output(options), "0 1 2 " + std::to_string(pipe_fds[1]) + "\n");

  ::close(pipe_fds[1]);
  char buffer[64] = {};
  ASSERT_GT(::read(pipe_fds[0], buffer, sizeof(buffer) - 1), 0);
  EXPECT_STREQ(buffer, "through the listed pipe\n");
  ::close(pipe_fds[0]);
  ::close(stray);
}

TEST_F(ProcessTest, StandardStreamsGoWhereTheyAreSent) {
  // Standard input is the null device unless asked otherwise.
  EXPECT_EQ(run_for_output(child_options(ChildCommands().print_stdin_target().echo_stdin())), "/dev/null\n");

  // Both output streams in one log file, appended to.
  auto log = root() / "daemon-output.log";
  { std::ofstream(log) << "earlier\n"; }
  int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  ProcessOptions options;
  options.program = test_child_path();
  options.args = ChildCommands().print("out").to_stderr("err").print_lines(2).args();
  options.stdout_target = StdioTarget::descriptor(log_fd);
  options.stderr_target = StdioTarget::descriptor(log_fd);
  auto process = start_process(options);
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->wait());
  ::close(log_fd);
  EXPECT_EQ(read_file(log), "earlier\nout\nerr\nline 1\nline 2\n");

  // A file target is created private to the account.
  auto fresh = root() / "fresh.log";
  options.stdout_target = StdioTarget::file(fresh);
  options.stderr_target = StdioTarget::null_device();
  ASSERT_TRUE(start_process(options)->wait());
  EXPECT_EQ(read_file(fresh), "out\nline 1\nline 2\n");
  EXPECT_EQ(std::filesystem::status(fresh).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A link planted where the file target should be is not followed.
  auto elsewhere = root() / "elsewhere.log";
  std::filesystem::create_symlink(elsewhere, root() / "planted.log");
  options.stdout_target = StdioTarget::file(root() / "planted.log");
  EXPECT_FALSE(start_process(options));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));

  // A pipe on standard input feeds the child.
  auto echo = child_options(ChildCommands().echo_stdin());
  echo.stdin_target = StdioTarget::pipe();
  auto echoing = start_process(echo);
  ASSERT_TRUE(echoing);
  ASSERT_EQ(quelby::testing::write_without_sigpipe(echoing->stdin_pipe(), "fed\n", 4), 4);
  echoing->close_stdin();
  EXPECT_EQ(quelby::testing::stdout_of(*echoing).value_or("?"), "fed\n");
  EXPECT_TRUE(echoing->wait()->success());
}

// A read of a child's output stops at its cap, at its deadline, or once the writer has ended though
// something it started still holds the pipe; it says which, and the caller ends the rest.
TEST_F(ProcessTest, AReadOfAChildsOutputIsBoundedInBytesAndTime) {
  using End = BoundedOutput::End;
  const auto soon = [] { return quelby::testing::eventually_deadline(); };
  {
    auto exact = start_process(child_options(ChildCommands().print("1234")));
    ASSERT_TRUE(exact);
    auto read = exact->read_stdout_to_end(5, soon());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->end, End::finished);
    EXPECT_EQ(read->text, "1234\n");
    ASSERT_TRUE(exact->wait());
  }
  {
    auto endless = start_process(child_options(ChildCommands().print_lines(100000)));
    ASSERT_TRUE(endless);
    auto read = endless->read_stdout_to_end(4096, soon());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->end, End::cap);
    EXPECT_EQ(read->text.size(), 4096u);
    EXPECT_TRUE(read->text.starts_with("line 1\nline 2\n"));
    ASSERT_TRUE(endless->kill());
    ASSERT_TRUE(endless->wait());
  }
  {
    auto silent = start_process(child_options(ChildCommands().print("greeting").hang()));
    ASSERT_TRUE(silent);
    // Each read runs out its short deadline, as the child never ends its output; the greeting may
    // take several such reads on a loaded machine.
    std::string text;
    std::optional<End> end;
    const bool greeted = quelby::testing::eventually([&] {
      auto read = silent->read_stdout_to_end(4096, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
      if (!read) return true;
      end = read->end;
      text += read->text;
      return read->end != End::time_passed || text == "greeting\n";
    }, quelby::testing::eventually_limit, std::chrono::milliseconds(0));
    ASSERT_TRUE(greeted);
    EXPECT_EQ(end, End::time_passed);
    EXPECT_EQ(text, "greeting\n");
    ASSERT_TRUE(silent->kill());
    ASSERT_TRUE(silent->wait());
  }
  {
    // The writer ends; a process it left behind keeps the pipe open.
    Job job(true);
    ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "sleep 600 & echo answer"};
    options.stdout_target = StdioTarget::pipe();
    options.job = &job;
    auto leaving = start_process(options);
    ASSERT_TRUE(leaving);
    auto read = read_to_end_bounded(leaving->stdout_pipe(), 4096, soon(), leaving->wait_handle());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->end, End::finished);
    EXPECT_EQ(read->text, "answer\n");
    EXPECT_FALSE(job.members().empty());
    ASSERT_TRUE(job.terminate());
    ASSERT_TRUE(leaving->wait());
  }
}

TEST_F(ProcessTest, EnvironmentIsFreshOrInheritedWithChanges) {
  quelby::testing::ScopedEnv parent_only("QUELBY_PARENT_ONLY", "from parent");
  quelby::testing::ScopedEnv changed("QUELBY_CHANGED", "old");
  auto commands = ChildCommands()
                      .print_env("QUELBY_PARENT_ONLY")
                      .print_env("QUELBY_CHANGED")
                      .print_env("QUELBY_ADDED")
                      .print_env_count();

  auto fresh = child_options(commands);
  fresh.environment = EnvironmentList{{"QUELBY_ADDED", "only this"}};
  // Plus the search path, which every program gets.
  EXPECT_EQ(run_for_output(fresh), "<unset>\n<unset>\nonly this\n2\n");

  auto empty = child_options(ChildCommands().print_env_count());
  empty.environment = EnvironmentList{};
  EXPECT_EQ(run_for_output(empty), "1\n");

  auto inherited = child_options(commands);
  inherited.env_set = {{"QUELBY_CHANGED", "new"}, {"QUELBY_ADDED", "added"}};
  inherited.env_remove = {"QUELBY_PARENT_ONLY"};
  auto expected_count = current_environment().size();  // one removed, one added
  if (!std::getenv("PATH")) ++expected_count;
  EXPECT_EQ(run_for_output(inherited), "<unset>\nnew\nadded\n" + std::to_string(expected_count) + "\n");
}

TEST_F(ProcessTest, WorkingFolderAndArgvZero) {
  auto options = child_options(ChildCommands().print_cwd());
  options.working_dir = root();
  EXPECT_EQ(run_for_output(options), std::filesystem::canonical(root()).string() + "\n");

  options.working_dir = root() / "missing";
  auto failed = start_process(options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, win_error::file_not_found);
}

TEST_F(ProcessTest, ExitStatusReportsCodesAndSignals) {
  struct Case {
    ChildCommands commands;
    ExitStatus status;
    int exit_code;
  };
  const Case cases[] = {
      {ChildCommands().print("x"), {0, std::nullopt}, 0},
      {ChildCommands().exit(3), {3, std::nullopt}, 3},
      {ChildCommands().exit(255), {255, std::nullopt}, 255},
      {ChildCommands().raise(SIGKILL), {std::nullopt, SIGKILL}, 137},
      {ChildCommands().raise(SIGTERM), {std::nullopt, SIGTERM}, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.commands.args()));
    ProcessOptions options;
    options.program = test_child_path();
    options.args = c.commands.args();
    options.stdout_target = StdioTarget::null_device();
    auto process = start_process(options);
    ASSERT_TRUE(process);
    auto status = process->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(status->exit_code(), c.exit_code);
  }
}

TEST_F(ProcessTest, MissingProgramFailsWithFileNotFound) {
  ProcessOptions options;
  options.program = root() / "no-such-program";
  auto process = start_process(options);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().code, win_error::file_not_found);

  options.program = test_child_path();
  options.inherited_fds = {2};
  EXPECT_EQ(start_process(options).error().code, win_error::invalid_handle);
}

TEST_F(ProcessTest, WaitTimesOutOnARunningChildUntilItIsKilled) {
  auto options = child_options(ChildCommands().hang());
  options.stdout_target = StdioTarget::null_device();
  auto process = start_process(options);
  ASSERT_TRUE(process);
  auto early = process->wait_for(30ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_TRUE(runs_by_own_id(process->pid()));

  ASSERT_TRUE(process->kill(SIGKILL));
  auto ended = process->wait_for(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_FALSE(runs_by_own_id(process->pid()));
  // The reaped process is not signalled again, whatever now holds its pid.
  EXPECT_TRUE(process->kill(SIGKILL));
}

// Starts a child in `job` that starts a grandchild; returns the grandchild's pid.
pid_t start_family(Job& job, Process& child) {
  auto options = child_options(ChildCommands().spawn_grandchild_and_hang());
  options.job = &job;
  auto started = start_process(options);
  EXPECT_TRUE(started);
  if (!started) return -1;
  child = std::move(*started);
  char buffer[64] = {};
  ssize_t got = ::read(child.stdout_pipe(), buffer, sizeof(buffer) - 1);
  EXPECT_GT(got, 0);
  pid_t grandchild = 0;
  EXPECT_EQ(std::sscanf(buffer, "grandchild %d", &grandchild), 1);
  return grandchild;
}

TEST_F(ProcessTest, EndingAJobEndsTheGrandchildrenToo) {
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "end with grace" : "terminate");
    Job job;
    Process child;
    pid_t grandchild = start_family(job, child);
    ASSERT_GT(grandchild, 0);
    // The child reaps it: seen while it hangs, it is told from a later holder of its number.
    const auto seen_grandchild = quelby::testing::SeenProcess::seen(grandchild);
    ASSERT_TRUE(job.group());
    EXPECT_EQ(::getpgid(child.pid()), *job.group());
    EXPECT_EQ(::getpgid(grandchild), *job.group());
    EXPECT_THAT(job.members(), ::testing::UnorderedElementsAre(child.pid(), grandchild));
    EXPECT_TRUE(seen_grandchild.runs());

    ASSERT_TRUE(graceful ? job.end(5s) : job.terminate());
    EXPECT_TRUE(seen_grandchild.ended());
    EXPECT_TRUE(job.members().empty());
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, graceful ? SIGTERM : SIGKILL);
  }
}

TEST_F(ProcessTest, ClosingAJobEndsItsProcesses) {
  Process child;
  quelby::testing::SeenProcess grandchild;
  {
    Job job;
    grandchild = quelby::testing::SeenProcess::seen(start_family(job, child));
    ASSERT_TRUE(grandchild.was_seen());
  }
  EXPECT_TRUE(grandchild.ended());
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

// Members that outlive the kill's wait (held by the kernel in a lookup no signal breaks) leave a
// job that still runs: its end says so, naming how many are left, and keeps the group; once they
// can go, an end again finds none and answers done.
TEST_F(ProcessTest, AJobWhoseMembersOutliveItsKillSaysHowManyAreLeft) {
  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "end with grace" : "terminate");
    quelby::testing::HungFuseMount mount(root() / (graceful ? "hung-graceful" : "hung"));
    if (mount.unavailable()) GTEST_SKIP() << *mount.unavailable();
    Job job;
    std::vector<Process> held;
    for (const char* name : {"held-1", "held-2"}) {
      ProcessOptions options;
      options.program = "/usr/bin/stat";
      options.args = {(mount.folder() / name).string()};
      options.job = &job;
      auto started = start_process(options);
      ASSERT_TRUE(started) << started.error().text();
      held.push_back(std::move(*started));
    }
    ProcessOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"600"};
    sleeper.job = &job;
    auto killable = start_process(sleeper);
    ASSERT_TRUE(killable) << killable.error().text();
    ASSERT_TRUE(mount.holds(2, quelby::testing::eventually_deadline())) << "the lookups never reached the server";

    const auto ended = graceful ? job.end(100ms) : job.terminate();
    ASSERT_FALSE(ended) << "a job whose members still run was answered as ended";
    EXPECT_EQ(ended.error().code, win_error::timeout);
    EXPECT_EQ(ended.error().message, "2 processes of the job still running after it was ended");
    EXPECT_TRUE(job.group()) << "the group of a job that still runs was let go";
    EXPECT_EQ(job.members().size(), 2u);
    auto slept = killable->wait();
    ASSERT_TRUE(slept);
    EXPECT_EQ(slept->signal, graceful ? SIGTERM : SIGKILL);

    mount.release();
    EXPECT_TRUE(quelby::testing::eventually([&] { return job.members().empty(); }));
    EXPECT_TRUE(job.terminate());
    // Each goes with the first signal that was to end it, once the kernel lets it.
    for (Process& process : held) {
      auto status = process.wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->signal, graceful ? SIGTERM : SIGKILL);
    }
  }
}

// A job's program that has ended is told as ended by the first look after it died, with its
// exit code, even before its keeper has reaped it and reported: a caller that saw it die (as a
// zombie, or gone) and looks once counts that end.
TEST_F(ProcessTest, AJobsProgramThatHasDiedIsToldAsEndedAtTheNextLook) {
  for (int round = 0; round < 20; ++round) {
    Job job;
    ProcessOptions options = quiet_job_child_options(ChildCommands().exit(3), job);
    auto child = start_process(options);
    ASSERT_TRUE(child) << child.error().text();
    const std::string stat_path = quelby::testing::proc_folder_of_own(child->pid()) + "/stat";
    for (;;) {
      const std::string stat = read_file(stat_path);
      const auto close = stat.rfind(')');
      if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) break;
      std::this_thread::sleep_for(1ms);
    }
    auto ended = child->try_wait();
    ASSERT_TRUE(ended) << ended.error().text();
    ASSERT_TRUE(*ended) << "round " << round;
    EXPECT_EQ((*ended)->exit_code(), 3);
  }
}

// The state letter and the parent of a process, from /proc, by this namespace's ids (the one
// asked of and the parent told); none once it is reaped.
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
  const std::string stat = read_file(quelby::testing::proc_folder_of_own(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return std::make_pair(state, quelby::testing::own_id_of_shown_here(parent, proc_table_view()));
}

// A job's program that hangs, and its keeper, held as the child of this process it is: never by
// the parent a look showed (an adopter's, once the keeper is gone).
struct HangingJobProgram {
  OsResult<Process> child;
  pid_t keeper = -1;
  quelby::testing::SignalledProcess held_keeper = quelby::testing::SignalledProcess::own_child(-1);
};

void start_hanging_job_program(Job& job, HangingJobProgram& started) {
  started.child = start_process(quiet_job_child_options(ChildCommands().hang(), job));
  ASSERT_TRUE(started.child) << started.child.error().text();
  const auto program = state_and_parent(started.child->pid());
  ASSERT_TRUE(program);
  started.keeper = program->second;
  ASSERT_NE(started.keeper, ::getpid());
  started.held_keeper = quelby::testing::SignalledProcess::own_child(started.keeper);
  ASSERT_TRUE(started.held_keeper.holds()) << "the program's parent is no keeper of this process's";
}

// A look at a dead program whose keeper does not report (it was stopped) does not wait for the
// report, however often signals cut its waits short. The look then tells the program as still
// running, and its end comes once the keeper goes on.
TEST_F(ProcessTest, ALookAtADeadProgramWhoseKeeperIsStoppedEndsThoughSignalsKeepComing) {
  quelby::testing::ScopedSignalHandler quiet(SIGUSR1, [](int) {});
  ASSERT_TRUE(quiet.installed());
  Job job;
  HangingJobProgram started;
  ASSERT_NO_FATAL_FAILURE(start_hanging_job_program(job, started));
  auto& child = started.child;
  const pid_t keeper = started.keeper;
  const auto& held_keeper = started.held_keeper;
  ASSERT_TRUE(held_keeper.signal(SIGSTOP));
  // However the test ends, the keeper goes on.
  struct GoesOn {
    const quelby::testing::SignalledProcess& keeper;
    ~GoesOn() { (void)keeper.signal(SIGCONT); }
  } goes_on{held_keeper};
  for (;;) {
    const auto keeper_state = state_and_parent(keeper);
    ASSERT_TRUE(keeper_state);
    if (keeper_state->first == 'T') break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(child->kill(SIGKILL));
  for (;;) {
    const auto now = state_and_parent(child->pid());
    ASSERT_TRUE(now) << "a stopped keeper reaped its program";
    if (now->first == 'Z') break;
    std::this_thread::sleep_for(1ms);
  }

  // Signals every 50 ms for as long as the look's own limit, then no more. Should the look still
  // wait for the stopped keeper after three seconds of them, the keeper goes on and reports, and
  // the look tells the end it should not have waited for.
  constexpr int signals_at_most = 200;
  constexpr int signals_before_the_keeper_goes_on = 60;
  std::atomic<bool> looked{false};
  std::atomic<int> sent{0};
  const pthread_t looker = ::pthread_self();
  std::thread signaller([&] {
    while (!looked && sent < signals_at_most) {
      ::pthread_kill(looker, SIGUSR1);
      if (++sent == signals_before_the_keeper_goes_on) (void)held_keeper.signal(SIGCONT);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto ended = child->try_wait();
  looked = true;
  signaller.join();
  (void)held_keeper.signal(SIGCONT);
  EXPECT_LT(sent, signals_at_most) << "the look waited for as long as signals kept coming";
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(*ended);
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->signal, SIGKILL);
}

// A job's program whose keeper is killed before it could report the program's end runs on as
// running, and once it has ended every wait answers an error saying its end could not be learnt:
// never a status with neither a code nor a signal, which a caller could only read as some end.
TEST_F(ProcessTest, AJobsProgramWhoseKeeperWasKilledEndsWithAnErrorNotAStatus) {
  Job job;
  HangingJobProgram started;
  ASSERT_NO_FATAL_FAILURE(start_hanging_job_program(job, started));
  auto& child = started.child;
  const pid_t keeper = started.keeper;
  ASSERT_TRUE(started.held_keeper.signal(SIGKILL));
  ASSERT_TRUE(quelby::testing::eventually([&] {
    const auto now = state_and_parent(child->pid());
    return now && now->second != keeper;
  })) << "the program stayed below its killed keeper";

  auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_FALSE(*running) << "a program that runs was told as ended";
  ASSERT_TRUE(child->kill(SIGKILL));
  auto ended = child->wait();
  ASSERT_FALSE(ended) << "the end was answered as " << (ended->code ? "exit code " + std::to_string(*ended->code)
                                                      : ended->signal ? "signal " + std::to_string(*ended->signal)
                                                                      : std::string("neither a code nor a signal"));
  EXPECT_NE(ended.error().text().find("could not be learnt"), std::string::npos) << ended.error().text();
  // Every later look answers the same, and waits on nothing.
  auto again = child->try_wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ended.error());
  EXPECT_EQ(child->wait_handle(), -1);
  // Its pid may be another's by now: a kill of it does nothing, and says so by no error.
  EXPECT_TRUE(child->kill(SIGKILL));
}

// A program held by a tracer that has not taken its end is a zombie its keeper cannot reap: the
// keeper sleeps on, with nothing to report until the tracer lets go. A look (and a short wait)
// tells the program as running rather than wait for that report; its end comes once the tracer
// is gone. Should a look wait all the same, the tracer lets go while it waits, and the look then
// tells the end it should not have waited for.
TEST_F(ProcessTest, AJobsProgramHeldByATracerIsToldAsRunningWithoutWaitingForItsKeeper) {
  enum class Look { try_wait, short_wait };
  for (Look kind : {Look::try_wait, Look::short_wait}) {
    SCOPED_TRACE(kind == Look::try_wait ? "try_wait" : "wait_for");
    Job job;
    ProcessOptions options = quiet_job_child_options(ChildCommands().hang(), job);
    auto child = start_process(options);
    ASSERT_TRUE(child) << child.error().text();
    const pid_t program = child->pid();

    int ready[2] = {-1, -1};
    int hold[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t tracer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char seized = ::ptrace(PTRACE_SEIZE, program, nullptr, nullptr) == 0 ? 1 : 0;
      [[maybe_unused]] auto written = ::write(ready[1], &seized, 1);
      char byte = 0;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    std::atomic<bool> let_go{false};
    auto release = [&] {
      if (let_go.exchange(true)) return;
      ::close(hold[1]);
      int raw = 0;
      while (::waitpid(tracer, &raw, 0) < 0 && errno == EINTR) {
      }
    };
    struct LetsGo {
      std::function<void()> release;
      ~LetsGo() { release(); }
    } lets_go{release};
    char seized = 0;
    ASSERT_EQ(::read(ready[0], &seized, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(seized, 1) << "the tracer could not seize the program";

    ASSERT_TRUE(child->kill(SIGKILL));
    for (;;) {
      const auto now = state_and_parent(program);
      ASSERT_TRUE(now) << "the keeper reaped a program its tracer held";
      if (now->first == 'Z') break;
      std::this_thread::sleep_for(1ms);
    }

    // The tracer lets go of a look that is still waiting after a generous while, so that a look
    // that waits for the keeper fails below rather than hangs.
    std::atomic<bool> looked{false};
    std::thread releaser([&] {
      if (!quelby::testing::eventually([&] { return looked.load(); })) release();
    });
    auto ended = kind == Look::try_wait ? child->try_wait() : child->wait_for(50ms);
    looked = true;
    releaser.join();
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_FALSE(*ended) << "the look waited for a keeper that could not reap its program";

    release();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

// A look at a job's processes that another check asks first is bounded in entries and time: a job
// past the cap, or a look out of time, is not known (none), never the members it had read by then;
// and such a look forgets none of the members the whole walk that ends the job must find.
TEST_F(ProcessTest, ALookAtAJobPastItsCapOrDeadlineIsNotKnownAndForgetsNoMember) {
  constexpr int sleepers = 40;
  Job job;
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "i=0; while [ $i -lt " + std::to_string(sleepers) + " ]; do sleep 600 & i=$((i+1)); done; exec sleep 600"};
  options.stdout_target = StdioTarget::null_device();
  options.job = &job;
  auto started = start_process(options);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(quelby::testing::eventually([&] { return job.members().size() == sleepers + 1; }))
      << "the job's sleepers did not all start";
  const auto later = quelby::testing::eventually_deadline();
  struct Row {
    const char* what;
    std::chrono::steady_clock::time_point deadline;
    std::size_t cap;
    bool known;
  };
  const std::vector<Row> rows = {
      {"room for every process and thread", later, job_member_look_cap, true},
      {"fewer entries than the job's processes", later, 8, false},
      {"its deadline passed before the look", std::chrono::steady_clock::now(), job_member_look_cap, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto members = job.members(row.deadline, row.cap);
    ASSERT_EQ(members.has_value(), row.known);
    if (members) { EXPECT_EQ(members->size(), static_cast<std::size_t>(sleepers + 1)); }
    // The walk that ends the job still finds every one.
    EXPECT_EQ(job.members().size(), static_cast<std::size_t>(sleepers + 1));
  }
  ASSERT_TRUE(job.terminate());
  EXPECT_TRUE(job.members().empty());
  EXPECT_EQ(started->wait()->signal, SIGKILL);
}

// A look whose read of a member's threads or of their children failed part way (a failing
// listing, a read refused) may have missed the very member a check looks for: it is not known,
// never a list without it.
TEST_F(ProcessTest, ALookAtAJobWhoseReadOfAMembersChildrenFailedIsNotKnown) {
  struct Row {
    const char* what;
    int nth;
    bool listing;  // else the read of a thread's children
  };
  const std::vector<Row> rows = {
      {"the listing of its threads fails as it opens", 1, true},
      {"the listing fails part way, before its thread", 3, true},
      {"the read of its thread's children fails", 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A job no look has seen yet: its member is found by the look's own reads alone.
    Job job;
    ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "sleep 600 & exec sleep 600"};
    options.stdout_target = StdioTarget::null_device();
    options.job = &job;
    auto started = start_process(options);
    ASSERT_TRUE(started) << started.error().text();
    const std::string shown = std::to_string(shown_id_of_own(started->pid(), proc_table_view()));
    const std::string threads = "/proc/" + shown + "/task";
    ASSERT_TRUE(quelby::testing::eventually([&] {
      std::ifstream children(threads + "/" + shown + "/children");
      std::string child;
      std::ifstream command("/proc/" + shown + "/comm");
      std::string name;
      return std::getline(command, name) && name == "sleep" && (children >> child) && !child.empty();
    })) << "the job's sleeper did not start";
    std::optional<std::vector<pid_t>> members;
    {
      quelby::testing::FileFault fault{.nth = row.nth, .text = row.listing ? threads + "$" : threads + "/", .error = EIO};
      fault.listings = row.listing;
      fault.reads = !row.listing;
      fault.this_thread_only = true;
      quelby::testing::FileFaultScope scope(fault);
      members = job.members(quelby::testing::eventually_deadline());
    }
    if (members) { EXPECT_EQ(members->size(), 2u) << "a look that missed a member answered a list without it"; }
    EXPECT_EQ(job.members().size(), 2u);
    ASSERT_TRUE(job.terminate());
    EXPECT_EQ(started->wait()->signal, SIGKILL);
  }
}

TEST_F(ProcessTest, LaterProcessesJoinTheJobsGroup) {
  Job job;
  auto options = quiet_job_child_options(ChildCommands().hang(), job);
  auto first = start_process(options);
  auto second = start_process(options);
  ASSERT_TRUE(first && second);
  EXPECT_THAT(job.members(), ::testing::UnorderedElementsAre(first->pid(), second->pid()));
  ASSERT_TRUE(job.terminate());
  EXPECT_EQ(second->wait()->signal, SIGKILL);
  EXPECT_EQ(first->wait()->signal, SIGKILL);
}

// Inside a PID namespace of its own the test can hand out chosen pids: it makes the next process
// take exactly the id of the job's group, as a busy machine eventually would.
constexpr const char* reuse_inner_variable = "QUELBY_JOB_REUSE_INNER";

bool force_next_pid(pid_t pid) { return quelby::testing::next_id_is(pid); }

void run_group_reuse_scenario() {
  Job job;
  auto first = quiet_job_child_options(ChildCommands().exit(0), job);
  auto finished = start_process(first);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(finished->wait());
  ASSERT_TRUE(job.group());
  const pid_t group = *job.group();

  // A stranger leading a group of its own, started with the group's id whenever that id is free.
  auto stranger_options = child_options(ChildCommands().hang());
  stranger_options.stdout_target = StdioTarget::null_device();
  stranger_options.new_process_group = true;
  std::optional<Process> stranger;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_TRUE(force_next_pid(group));
    auto started = start_process(stranger_options);
    ASSERT_TRUE(started);
    bool got_the_id = started->pid() == group;
    stranger = std::move(*started);
    if (got_the_id) break;
  }
  ASSERT_TRUE(stranger);
  std::printf("group %d stranger %d\n", group, stranger->pid());

  EXPECT_THAT(job.members(), ::testing::Not(::testing::Contains(stranger->pid())));
  EXPECT_TRUE(job.signal_all(SIGTERM));
  EXPECT_TRUE(job.terminate());
  { Job gone = std::move(job); }
  auto status = stranger->wait_for(200ms);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status) << "the job signalled a process it never started";
  ASSERT_TRUE(stranger->kill());
  ASSERT_TRUE(stranger->wait());
}

// Runs this test program's `test` again inside a PID namespace of its own (with /proc of that
// namespace), with `inner_variable` set so the test knows it runs there and prints "inside the
// namespace". Fails when the inner run fails or does not end; skips where the machine allows no
// such namespace (the caller checks IsSkipped()).
void run_in_own_pid_namespace(const std::string& test, const char* inner_variable, const std::filesystem::path& log,
                              bool own_user_namespace = false,
                              const std::optional<AccountCredentials>& as = std::nullopt) {
  const std::filesystem::path unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) GTEST_SKIP() << "unshare is not installed";
  // Name this program itself: unshare would resolve /proc/self/exe to its own executable.
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  ProcessOptions options;
  options.program = unshare;
  options.args = {"--pid", "--fork", "--mount-proc", std::string(self, static_cast<size_t>(length)),
                  "--gtest_filter=" + test};
  // The account's own root there: what an ordinary account may make for itself.
  if (own_user_namespace) options.args.insert(options.args.begin(), {"--user", "--map-root-user"});
  options.run_as = as;
  options.env_set = {{inner_variable, "1"}};
  options.stdout_target = StdioTarget::file(log);
  options.stderr_target = StdioTarget::file(log);
  auto inner = start_process(options);
  ASSERT_TRUE(inner) << inner.error().text();
  auto status = inner->wait_for(60s);
  ASSERT_TRUE(status);
  if (!*status) {
    (void)inner->kill();
    (void)inner->wait();
    FAIL() << "the run inside the namespace did not end: " << read_file(log);
  }
  const std::string output = read_file(log);
  if (output.find("inside the namespace") == std::string::npos) {
    GTEST_SKIP() << "this machine allows no PID namespace here: " << output;
  }
  if (const auto skipped = output.find("[  SKIPPED ]"); skipped != std::string::npos && (*status)->success()) {
    const auto said = output.rfind("Skipped\n", skipped);
    GTEST_SKIP() << "inside the namespace: " << output.substr(said == std::string::npos ? skipped : said, skipped - said);
  }
  EXPECT_TRUE((*status)->success()) << output;
}

TEST_F(ProcessTest, AFinishedJobNeverSignalsAGroupThatReusedItsId) {
  if (std::getenv(reuse_inner_variable) != nullptr) {
    std::printf("inside the namespace\n");
    run_group_reuse_scenario();
    return;
  }
  run_in_own_pid_namespace("ProcessTest.AFinishedJobNeverSignalsAGroupThatReusedItsId", reuse_inner_variable,
                           root() / "inner.log");
}

// Waits (bounded generously) until `condition` holds.
bool wait_until(const std::function<bool()>& condition) {
  return quelby::testing::eventually(condition, quelby::testing::eventually_limit, 5ms);
}

// A shell script started in the job, its input and output as pipes.
OsResult<Process> start_script(Job& job, const std::string& script) {
  return quelby::testing::start_in_job(job, "/bin/sh", {"-c", script}, quelby::testing::JobProgramInput::pipe);
}

// The number the script printed on its first line.
pid_t read_printed_pid(Process& process) {
  std::string line;
  char c = 0;
  while (::read(process.stdout_pipe(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return static_cast<pid_t>(std::atoi(line.c_str()));
}

bool has_left_the_group(pid_t pid) { return ::getsid(pid) == pid; }

// Whether the process lies in a job's own control group.
bool in_a_jobs_control_group(pid_t pid) {
  std::ifstream file(quelby::testing::proc_folder_of_own(pid) + "/cgroup");
  std::stringstream text;
  text << file.rdbuf();
  return text.str().find("/quelby-job-") != std::string::npos;
}

// The cgroup.procs file of the job's control group `pid` lies in; none when it lies in no job's.
std::optional<std::string> jobs_control_group_procs(pid_t pid) {
  const auto group = quelby::testing::jobs_control_group(shown_id_of_own(pid, proc_table_view()));
  if (!group) return std::nullopt;
  return *group + "/cgroup.procs";
}

TEST_F(ProcessTest, DescendantsThatLeaveTheJobsGroupStillBelongToIt) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "job closed" : "terminate");
    auto job = std::make_unique<Job>();
    auto shell = start_script(*job, "setsid " + quelby::testing::waits_until_the_test_ends() + " & echo $!");
    ASSERT_TRUE(shell) << shell.error().text();
    const pid_t escaped = read_printed_pid(*shell);
    ASSERT_GT(escaped, 0);
    // The sleeper holds the test's output open: whatever happens below, it must not outlive the test.
    const auto ends_the_sleeper = quelby::testing::KillsAtExit::told_waiter(escaped);
    // Only a control group follows a process whose parent ended before the job looked at it; without one
    // (a root without the control-group file system, or an account that may make none) the job knows
    // only the orphans that come to its holder, which the test below covers.
    if (!in_a_jobs_control_group(escaped)) GTEST_SKIP() << "jobs have no control group on this machine";
    // The shell is gone, and its child has a session of its own: no parent or group ties it to the job.
    ASSERT_TRUE(shell->wait());
    ASSERT_TRUE(wait_until([&] { return has_left_the_group(escaped); }));
    EXPECT_TRUE(ends_the_sleeper.runs());
    EXPECT_THAT(job->members(), ::testing::Contains(escaped));

    if (close) {
      job.reset();
    } else {
      ASSERT_TRUE(job->terminate());
      EXPECT_TRUE(job->members().empty());
    }
    EXPECT_FALSE(ends_the_sleeper.runs());
  }
}

// Run as an account that may make no control group: an orphan of the job comes to the keeper of
// the process it came from, stays the job's and is reaped. 0 when it holds.
int holder_adopts_and_reaps_the_jobs_orphan() {
  Job job;
  auto shell = start_script(job, "setsid " + quelby::testing::waits_until_the_test_ends() + " & echo $!; read line");
  if (!shell) return 10;
  const pid_t escaped = read_printed_pid(*shell);
  const auto ends_the_escaped = quelby::testing::KillsAtExit::told_waiter(escaped);
  if (escaped <= 0 || !wait_until([&] { return has_left_the_group(escaped); })) return 11;
  auto members = job.members();
  if (std::ranges::find(members, escaped) == members.end()) return 12;
  // The shell ends: its orphan comes to the keeper of the shell, a child of this process, and
  // stays the job's.
  shell->close_stdin();
  if (!shell->wait()) return 13;
  auto adopted = [&] {
    const pid_t keeper = quelby::testing::parent_by_own_id(escaped);
    return keeper > 0 && quelby::testing::parent_by_own_id(keeper) == ::getpid();
  };
  if (!wait_until(adopted)) return 14;
  members = job.members();
  if (std::ranges::find(members, escaped) == members.end()) return 15;
  if (!job.terminate() || ends_the_escaped.runs()) return 16;
  // Its end was reaped here: no zombie is left behind.
  if (!wait_until([&] { return !std::filesystem::exists(quelby::testing::proc_folder_of_own(escaped)); })) return 17;
  return 0;
}

TEST_F(ProcessTest, WithoutAControlGroupTheJobAdoptsAndReapsItsOrphans) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a job as an account that may make no control group";
  EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid, holder_adopts_and_reaps_the_jobs_orphan), 0);
  // A forked child of a holder inherits its memory but not its subreaper setting: its own jobs still keep their orphans.
  EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid, [] {
              Job first;
              auto started = start_script(first, "exit 0");
              if (!started || !started->wait()) return 20;
              const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
              if (child < 0) return 21;
              if (child == 0) ::_exit(holder_adopts_and_reaps_the_jobs_orphan());
              int status = 0;
              if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 22;
              return WEXITSTATUS(status);
            }),
            0);
}

// A program that passes for one of the holder's own: it joins the holder's process group (its
// session is the holder's), kills its keeper, prints its pid and sleeps on. The orphan comes to the
// holder, in the holder's group and session.
// It reads /proc by the ids /proc shows (from its own folder up) and signals by this namespace's,
// which a process's status tells (the last of its NSpid and NSpgid ids).
const char* const joins_the_holders_group_and_kills_its_keeper = R"PERL(
my $keeper = getppid();
sub fields { open(my $f, "<", "/proc/$_[0]/stat") or die; my $line = <$f>; $line =~ s/^.*\) //; return split / /, $line; }
sub own { open(my $f, "<", "/proc/$_[0]/status") or die; while (<$f>) { return (split)[-1] if /^$_[1]:/; } die; }
my $holder = (fields((fields("self"))[1]))[1];
setpgrp(0, own($holder, "NSpgid")) or die "setpgid: $!";
my $holder_here = own($holder, "NSpid");
kill 9, $keeper;
$| = 1;
print "$$\n";
sleep 1 while kill 0, $holder_here;
)PERL";

// A Perl script started in the job, its output a pipe.
OsResult<Process> start_perl(Job& job, const char* script) {
  return quelby::testing::start_in_job(job, "/usr/bin/perl", {"-e", script});
}

// Run as an account that may make no control group. 0 when the orphan is taken for the job's and
// ended with it.
int holder_ends_an_orphan_that_joined_its_group() {
  // A group whose leader is outside this PID namespace (a namespace entered by a child of the
  // group's leader, as `unshare --fork` does) has no id here, and no process here joins it by one:
  // the holder leads a group of its own then.
  if (::getpgrp() == 0 && ::setpgid(0, 0) != 0) return 9;
  Job job;
  auto program = start_perl(job, joins_the_holders_group_and_kills_its_keeper);
  if (!program) return 10;
  const pid_t escaped = read_printed_pid(*program);
  if (escaped <= 0) return 11;
  const auto ends_the_escaped = quelby::testing::KillsAtExit::told(escaped, "perl");
  if (::getpgid(escaped) != ::getpgrp() || ::getsid(escaped) != ::getsid(0)) return 12;
  if (!wait_until([&] { return quelby::testing::parent_by_own_id(escaped) == ::getpid(); }))
    return 13;
  auto members = job.members();
  if (std::ranges::find(members, escaped) == members.end()) return 14;
  if (!job.terminate()) return 15;
  if (ends_the_escaped.runs()) return 16;
  return 0;
}

TEST_F(ProcessTest, AnOrphanThatJoinedTheHoldersGroupAndSessionIsStillTheJobs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a job as an account that may make no control group";
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/perl to join another process group";
  EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid,
                                            holder_ends_an_orphan_that_joined_its_group),
            0);
}

// A temporary folder every account may write into (a job run as another account leaves its notes
// there), removed with what it holds.
struct FolderForEveryone {
  std::filesystem::path path;
  explicit FolderForEveryone(const std::string& prefix) : path(quelby::testing::make_temp_dir(prefix)) {
    ::chmod(path.c_str(), 0777);
  }
  FolderForEveryone(const FolderForEveryone&) = delete;
  FolderForEveryone& operator=(const FolderForEveryone&) = delete;
  ~FolderForEveryone() { std::filesystem::remove_all(path); }
};

// A job's program that kills its keeper, prints its pid and sleeps on while the holder runs: it comes
// to the holder.
const char* const kills_its_keeper = R"PERL(
sub fields { open(my $f, "<", "/proc/$_[0]/stat") or die; my $line = <$f>; $line =~ s/^.*\) //; return split / /, $line; }
sub own { open(my $f, "<", "/proc/$_[0]/status") or die; while (<$f>) { return (split)[-1] if /^$_[1]:/; } die; }
my $holder = own((fields((fields("self"))[1]))[1], "NSpid");
kill 9, getppid();
$| = 1;
print "$$\n";
sleep 1 while kill 0, $holder;
)PERL";


bool is_child_of_this_process(pid_t pid) { return quelby::testing::parent_by_own_id(pid) == ::getpid(); }

// What `command` leaves running, started in the background by a shell started detached: its pid,
// which the shell notes in `pid_file`, once noted; 0 when none was.
pid_t left_by_a_detached_shell(const std::string& command, const std::filesystem::path& pid_file) {
  ProcessOptions detached;
  detached.program = "/bin/sh";
  detached.args = {"-c", command + " & echo $! > " + pid_file.string()};
  if (!start_detached_process(detached)) return 0;
  pid_t left = 0;
  (void)wait_until([&] {
    left = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    return left > 0;
  });
  return left;
}

// Run as an account that may make no control group: what a detached program left (in a session of
// its own) and what a second job's program left both come to the holder beside what the first
// job's program left once it killed its keeper; ending the first job ends its own alone. 0 when it
// holds.
int a_job_ends_only_the_orphans_it_left(const std::filesystem::path& folder) {
  Job first;
  Job second;
  auto first_program = start_perl(first, kills_its_keeper);
  auto second_program = start_perl(second, kills_its_keeper);
  if (!first_program || !second_program) return 12;
  const pid_t first_orphan = read_printed_pid(*first_program);
  const pid_t second_orphan = read_printed_pid(*second_program);
  if (first_orphan <= 0 || second_orphan <= 0) return 13;
  const auto ends_the_first = quelby::testing::KillsAtExit::told(first_orphan, "perl");
  const auto ends_the_second = quelby::testing::KillsAtExit::told(second_orphan, "perl");
  // A job in a control group keeps its orphans there; only a holder without one adopts them.
  if (in_a_jobs_control_group(first_orphan)) return 77;
  if (!wait_until([&] { return is_child_of_this_process(first_orphan) && is_child_of_this_process(second_orphan); }))
    return 14;
  // This process now adopts orphans: what the detached program leaves comes to it too.
  const pid_t left_by_detached = left_by_a_detached_shell("setsid " + quelby::testing::waits_until_the_test_ends(), folder / "detached-child.pid");
  if (left_by_detached <= 0) return 10;
  const auto ends_the_detached_child = quelby::testing::KillsAtExit::told_waiter(left_by_detached);
  if (!wait_until([&] { return is_child_of_this_process(left_by_detached); })) return 22;
  if (!first.terminate()) return 15;
  if (ends_the_first.runs()) return 16;
  if (!ends_the_detached_child.runs()) return 17;
  if (!ends_the_second.runs()) return 18;
  auto second_members = second.members();
  if (std::ranges::find(second_members, second_orphan) == second_members.end()) return 19;
  if (!second.terminate() || ends_the_second.runs()) return 20;
  if (!ends_the_detached_child.runs()) return 21;
  return 0;
}

TEST_F(ProcessTest, WithoutAControlGroupAJobEndsOnlyTheOrphansItsOwnKeepersLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a job as an account that may make no control group";
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/perl";
  // A folder the account can write its note into.
  const FolderForEveryone notes("detached-note");
  const auto& folder = notes.path;
  const int outcome =
      quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] { return a_job_ends_only_the_orphans_it_left(folder); });
  if (outcome == 77) GTEST_SKIP() << "the account's jobs have a control group on this machine";
  EXPECT_EQ(outcome, 0);
}

// The hard limit of real-time CPU time of `pid` as /proc tells it; none when unreadable.
std::optional<std::string> hard_rttime_limit(pid_t pid) {
  std::istringstream limits(read_file(quelby::testing::proc_folder_of_own(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max realtime timeout")) continue;
    std::istringstream fields(line.substr(std::string_view("Max realtime timeout").size()));
    std::string soft, hard;
    if (fields >> soft >> hard) return hard;
  }
  return std::nullopt;
}

// Run as an account that may make no control group: a detached program's leftover that lowered its
// own limit into the range of a job whose keepers all live comes to the holder, but is no process
// of that job (nothing of the job can have come to the holder), and ending the job leaves it be.
// 0 when it holds.
int a_forged_mark_makes_no_member_of_a_job_whose_keepers_live(const std::filesystem::path& folder) {
  Job job;
  auto program = start_perl(job, "$| = 1; print \"$$\\n\"; sleep 4255;");
  if (!program) return 10;
  const pid_t member = read_printed_pid(*program);
  if (member <= 0) return 11;
  // It sleeps once it printed its number, and the job's keeper reaps it.
  const auto seen_member = quelby::testing::SeenProcess::seen(member);
  if (in_a_jobs_control_group(member)) return 77;
  const auto mark = hard_rttime_limit(member);
  if (!mark || *mark == "unlimited") return 12;
  const pid_t forger = left_by_a_detached_shell(
      "/usr/bin/prlimit --rttime=" + *mark + ":" + *mark + " setsid " + quelby::testing::waits_until_the_test_ends(), folder / "forger.pid");
  if (forger <= 0) return 13;
  const auto ends_the_forger = quelby::testing::KillsAtExit::told_waiter(forger);
  if (!wait_until([&] { return is_child_of_this_process(forger) && hard_rttime_limit(forger) == mark; })) return 15;
  auto members = job.members();
  if (std::ranges::find(members, member) == members.end()) return 16;
  if (std::ranges::find(members, forger) != members.end()) return 17;
  if (!job.terminate()) return 18;
  if (!wait_until([&] { return seen_member.ended(); })) return 19;
  if (!ends_the_forger.runs()) return 20;
  return 0;
}

TEST_F(ProcessTest, AProcessThatForgesTheMarkOfAJobWhoseKeepersLiveIsNoMemberOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a job as an account that may make no control group";
  if (::access("/usr/bin/perl", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/perl and /usr/bin/prlimit";
  const FolderForEveryone notes("forged-mark");
  const auto& folder = notes.path;
  const int outcome = quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] {
    return a_forged_mark_makes_no_member_of_a_job_whose_keepers_live(folder);
  });
  if (outcome == 77) GTEST_SKIP() << "the account's jobs have a control group on this machine";
  EXPECT_EQ(outcome, 0);
}

// A job's program that tries to trace its keeper (which could then be made to end in the
// program's stead without a signal) and prints 0, or the errno of the refusal.
const char* const traces_its_keeper = R"PERL(
my $keeper = getppid();
$| = 1;
if (syscall(101, 16, $keeper, 0, 0) == 0) { waitpid($keeper, 0x40000000); syscall(101, 17, $keeper, 0, 0); print "0\n"; }
else { print ($! + 0); print "\n"; }
)PERL";

int a_keeper_cannot_be_traced() {
  // A holder started as the account is traceable by it (this one took the account on from root,
  // which left it untraceable; the keepers would inherit that).
  if (::prctl(PR_SET_DUMPABLE, 1) != 0) return 9;
  Job job;
  auto program = start_perl(job, traces_its_keeper);
  if (!program) return 10;
  const pid_t answer = read_printed_pid(*program);
  (void)program->wait();
  return answer == EPERM ? 0 : 100 + answer;
}

TEST_F(ProcessTest, NoProcessOfTheAccountCanTraceAJobsKeeper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the job as an account without the right to trace";
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/perl";
  EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid, a_keeper_cannot_be_traced), 0);
}

// Makes `pid` call exit_group(0) at its next system call, as a tracer of it can (here root, which
// may trace even a process that is not dumpable): 0 once it will, else the step that failed.
int make_it_call_exit_group(pid_t pid) {
#if defined(__x86_64__)
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return 1;
  if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return 2;
  int status = 0;
  if (::waitpid(pid, &status, __WALL) != pid) return 3;
  for (int stop = 0; stop < 64; ++stop) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return 4;
    if (::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return 5;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return 6;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    user_regs_struct registers{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &registers) != 0) return 7;
    registers.orig_rax = SYS_exit_group;
    registers.rdi = 0;
    if (::ptrace(PTRACE_SETREGS, pid, nullptr, &registers) != 0) return 8;
    return ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0 ? 0 : 9;
  }
  return 10;
#else
  (void)pid;
  return 11;
#endif
}

// A job's program whose keeper is made to end without a signal (exit_group(0)) while the program
// still runs, and which then leaves the job's group and session: the job still holds it, and
// terminating the job ends it. `tracer_pid` takes the keeper's pid, `traced` the tracer's answer.
// 0 when it holds, 77 when the keeper could not be made to end.
int a_keeper_that_ends_without_a_signal_loses_nothing(int tracer_pid, int traced) {
  Job job;
  auto program = start_script(job, "echo $$; read line; exec setsid " + quelby::testing::waits_until_the_test_ends());
  if (!program) return 10;
  const pid_t pid = read_printed_pid(*program);
  if (pid <= 0) return 11;
  const quelby::testing::KillsAtExit ends_the_program{*program};
  const pid_t keeper = quelby::testing::parent_by_own_id(pid);
  if (keeper <= 0) return 13;
  // Seen while its program waits for its line: the keeper runs then, and another reaps it.
  const auto seen_keeper = quelby::testing::SeenProcess::seen(keeper);
  if (::write(tracer_pid, &keeper, sizeof keeper) != sizeof keeper) return 14;
  char answer = 1;
  if (::read(traced, &answer, 1) != 1) return 15;
  if (answer != 0) return 77;
  if (!wait_until([&] { return seen_keeper.ended(); })) return 16;
  if (quelby::testing::write_without_sigpipe(program->stdin_pipe(), "\n", 1) != 1) return 17;
  if (!wait_until([&] { return has_left_the_group(pid); })) return 18;
  if (!ends_the_program.runs()) return 19;
  auto members = job.members();
  if (std::ranges::find(members, pid) == members.end()) return 20;
  if (!job.terminate()) return 21;
  if (ends_the_program.runs()) return 22;
  return 0;
}

TEST_F(ProcessTest, AKeeperThatEndsWithoutASignalLeavesNothingOfItsJobRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to trace a keeper, which no process of the account may";
  // As root (a control group where the machine gives one) and as an account that may make none.
  for (bool as_account : {false, true}) {
    SCOPED_TRACE(as_account ? "as an account" : "as root");
    int to_tracer[2] = {-1, -1};
    int from_tracer[2] = {-1, -1};
    ASSERT_EQ(::pipe2(to_tracer, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_tracer, O_CLOEXEC), 0);
    const pid_t tracer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
      pid_t keeper = 0;
      char answer = 1;
      if (::read(to_tracer[0], &keeper, sizeof keeper) == sizeof keeper) answer = static_cast<char>(make_it_call_exit_group(keeper));
      [[maybe_unused]] auto written = ::write(from_tracer[1], &answer, 1);
      ::_exit(0);
    }
    ::close(to_tracer[0]);
    ::close(from_tracer[1]);
    auto work = [&] { return a_keeper_that_ends_without_a_signal_loses_nothing(to_tracer[1], from_tracer[0]); };
    const int outcome = as_account ? quelby::testing::run_as_account(quelby::testing::other_account_uid, work) : work();
    ::close(to_tracer[1]);
    ::close(from_tracer[0]);
    int raw = 0;
    while (::waitpid(tracer, &raw, 0) < 0 && errno == EINTR) {
    }
    if (outcome == 77) GTEST_SKIP() << "this machine lets no tracer make a keeper end";
    EXPECT_EQ(outcome, 0);
  }
}

// The control group a process is in ("0::/…" of /proc/PID/cgroup).
std::string cgroup_of(pid_t pid) {
  std::ifstream file(quelby::testing::proc_folder_of_own(pid) + "/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

// Two holders on one machine, each opening jobs: the sweep of abandoned job groups that each
// opening makes never reaches the other's live jobs, running or with nothing left in them.
TEST_F(ProcessTest, AnotherHoldersSweepOfAbandonedGroupsLeavesThisHoldersJobsAlone) {
  Job running;
  auto sleeper = start_script(running, "exec sleep 4247");
  ASSERT_TRUE(sleeper);
  const quelby::testing::KillsAtExit ends_the_sleeper{*sleeper};
  if (!in_a_jobs_control_group(sleeper->pid())) GTEST_SKIP() << "jobs have no control group on this machine";
  const std::string running_group = cgroup_of(sleeper->pid());
  Job emptied;
  auto ended = start_script(emptied, "exit 0");
  ASSERT_TRUE(ended && ended->wait());
  // The other holder: a process of its own (a fork), opening one job after another.
  const int code = quelby::testing::run_in_forked_child([] { return true; }, [] {
    for (int i = 0; i < 20; ++i) {
      Job job;
      auto started = start_script(job, "exit 0");
      if (!started || !started->wait()) return 1;
    }
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(runs_by_own_id(sleeper->pid()));
  EXPECT_EQ(cgroup_of(sleeper->pid()), running_group);
  EXPECT_EQ(running.members(), std::vector<pid_t>{sleeper->pid()});
  // The emptied job's group is still its own: what it starts next lands beside nothing else.
  auto next = start_script(emptied, "exec sleep 4248");
  ASSERT_TRUE(next);
  const quelby::testing::KillsAtExit ends_the_next{*next};
  EXPECT_TRUE(in_a_jobs_control_group(next->pid()));
  EXPECT_NE(cgroup_of(next->pid()), running_group);
  EXPECT_EQ(emptied.members(), std::vector<pid_t>{next->pid()});
  ASSERT_TRUE(running.terminate());
  EXPECT_FALSE(runs_by_own_id(sleeper->pid()));
}

// Makes each folder of `chain` in order, each below the one before. A group named for a gone holder
// is what any job of another test, opening meanwhile, removes while it is empty: one taken between
// its making and the making of the group below it is made again, until the whole chain stands
// within the long bound. False, with the error, if it never does.
bool make_group_chain(const std::vector<std::string>& chain) {
  int failure = 0;
  const bool made = quelby::testing::eventually([&] {
    for (const auto& folder : chain) {
      if (::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) continue;
      failure = errno;
      return false;
    }
    return true;
  });
  if (!made) ADD_FAILURE() << chain.back() << ": " << std::strerror(failure);
  return made;
}

// The groups a holder killed outright left (one nested in another, as a job started inside a job
// leaves them) go at the next job's opening; those named for a live holder, and every other folder
// beside them, stay.
// Where this process's jobs make their groups (beside the group of `probed`, a job's running
// program), and the start of the names of this process's groups; none when jobs have no control
// group here.
struct JobGroupPlace {
  std::filesystem::path probed_group;
  std::filesystem::path parent;
  std::string own_prefix;
};
std::optional<JobGroupPlace> job_group_place(pid_t probed) {
  const auto group = quelby::testing::jobs_control_group(shown_id_of_own(probed, proc_table_view()));
  struct stat namespace_stat {};
  if (!group || ::stat("/proc/self/ns/pid", &namespace_stat) != 0) return std::nullopt;
  return JobGroupPlace{*group, std::filesystem::path(*group).parent_path(),
                       "quelby-job-" + std::to_string(namespace_stat.st_ino) + "-"};
}

TEST_F(ProcessTest, AnOpeningJobRemovesTheGroupsOfAGoneHolderAndNoOther) {
  Job probe;
  auto probed = start_script(probe, "exec sleep 4249");
  ASSERT_TRUE(probed);
  const quelby::testing::KillsAtExit ends_the_probe{*probed};
  const auto place = job_group_place(probed->pid());
  if (!place) GTEST_SKIP() << "jobs have no control group on this machine";
  const std::filesystem::path& parent = place->parent;
  const std::string& own_prefix = place->own_prefix;
  // A pid nobody has: a program's, once it ended and was reaped.
  Job ended_job;
  auto ended = start_script(ended_job, "exit 0");
  ASSERT_TRUE(ended && ended->wait());
  const pid_t gone = ended->pid();
  const auto abandoned = parent / (own_prefix + std::to_string(gone) + "-7");
  const auto nested = abandoned / (own_prefix + std::to_string(gone) + "-8");
  // Another live process's: this process's own are left over once none of its jobs holds them.
  const auto live = parent / (own_prefix + std::to_string(probed->pid()) + "-4249");
  ASSERT_TRUE(make_group_chain({abandoned.string(), nested.string()}));
  ASSERT_TRUE(std::filesystem::create_directory(live)) << live;
  const auto other_folders = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(parent)) {
      if (!entry.path().filename().string().starts_with("quelby-job-")) names.insert(entry.path().filename().string());
    }
    return names;
  };
  const auto others_before = other_folders();

  Job next;
  auto started = start_script(next, "exit 0");
  ASSERT_TRUE(started && started->wait());
  if (std::filesystem::exists(abandoned) && ::kill(gone, 0) == 0) {
    std::filesystem::remove(nested);
    std::filesystem::remove(abandoned);
    ::rmdir(live.c_str());
    GTEST_SKIP() << "the gone holder's pid " << gone << " was taken again meanwhile";
  }
  EXPECT_FALSE(std::filesystem::exists(nested));
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(live));
  // Other tests may make folders beside them meanwhile; none that was there went.
  const auto others_after = other_folders();
  for (const auto& name : others_before) EXPECT_TRUE(others_after.contains(name)) << name;
  EXPECT_TRUE(runs_by_own_id(probed->pid()));
  EXPECT_TRUE(std::filesystem::exists(place->probed_group));
  ::rmdir(live.c_str());
  ASSERT_TRUE(probe.terminate());
}

// Forks as fork does, the child taking the process id `pid`, which must be free; -1 when the
// system will not. No fork handler runs: the child has this process's memory as it is.
pid_t fork_as(pid_t pid) {
  if (!quelby::testing::may_fork_test_child()) return -1;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  args.set_tid_size = 1;
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

// Takes this process, in a mount namespace of its own, out of sight of the control-group file
// system, so that its jobs get no control group even as root. False when it cannot.
bool leave_the_control_groups() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (int round = 0; round < 8; ++round) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(mounts, line);) {
      if (line.find(" - cgroup2 ") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 5 && fields >> field; ++i) {
      }
      points.push_back(field);
    }
    if (points.empty()) return true;
    for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH);
  }
  return false;
}

bool is_child_subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0 && flag == 1;
}

TEST_F(ProcessTest, ALaterProcessWithTheFormerHoldersPidStillBecomesItsJobsSubreaper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave the control groups and choose a process id";
  // What the forked processes found: a code, and the pid of the one the test must reap if it comes to it.
  struct Report {
    char code;
    pid_t later;
  };
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(report[0]);
    auto tell = [&](char code) {
      Report sent{code, ::getpid()};
      [[maybe_unused]] auto written = ::write(report[1], &sent, sizeof sent);
      ::_exit(0);
    };
    // A holder of a job without a control group: it becomes the subreaper.
    if (!leave_the_control_groups()) tell('s');
    {
      Job first;
      auto started = start_script(first, "exit 0");
      if (!started || !started->wait()) tell('a');
    }
    if (!is_child_subreaper()) tell('s');
    const pid_t former = ::getpid();
    const pid_t later = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (later < 0) tell('b');
    // The holder ends; its pid is free once the test has reaped it.
    if (later > 0) ::_exit(0);
    // A process of its own forked later gets the holder's pid back (as one may once pids come
    // round), with the memory the holder left.
    pid_t taker = -1;
    (void)wait_until([&] {
      taker = fork_as(former);
      return taker >= 0 || errno != EEXIST;
    });
    if (taker < 0) tell('s');
    if (taker == 0) {
      Job job;
      auto started = start_script(job, "exit 0");
      ::_exit(!started || !started->wait() ? 2 : is_child_subreaper() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(taker, &status, 0) != taker || !WIFEXITED(status)) tell('c');
    tell(static_cast<char>('0' + WEXITSTATUS(status)));
  }
  ::close(report[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  Report received{};
  const auto got = ::read(report[0], &received, sizeof received);
  ::close(report[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof received));
  // The later process may have come to this process once the holder ended.
  EXPECT_TRUE(wait_until([&] { return ::waitpid(received.later, nullptr, WNOHANG) != 0; }));
  if (received.code == 's') GTEST_SKIP() << "no job here goes without a control group, or the pid could not be taken";
  EXPECT_EQ(received.code, '0') << "1: the later process took itself for the subreaper it is not";
}

// Two holders of one pid, one after the other, never name a job's group alike: another holder's
// sweep that judged the first one gone and then removes its group by name would otherwise remove the
// group the second one had just made under that name, before anything of its job is in it.
TEST_F(ProcessTest, TwoHoldersOfOnePidNeverNameAJobsGroupAlike) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose a process id";
  Job probe;
  auto probed = start_script(probe, "exec sleep 4254");
  ASSERT_TRUE(probed);
  const quelby::testing::KillsAtExit ends_the_probe{*probed};
  if (!job_group_place(probed->pid())) GTEST_SKIP() << "jobs have no control group on this machine";
  int names[2];
  ASSERT_EQ(::pipe2(names, O_CLOEXEC), 0);
  // Opens one job, writes the name of its group on the pipe and ends; both holders from the same
  // memory, as two processes of one program would be.
  const auto hold_one_job = [&] {
    Job job;
    auto started = start_script(job, "exec sleep 4255");
    if (!started) ::_exit(1);
    const std::string in = cgroup_of(started->pid()) + "\n";
    (void)job.terminate();
    (void)started->wait();
    ::_exit(::write(names[1], in.data(), in.size()) == static_cast<ssize_t>(in.size()) ? 0 : 1);
  };
  const pid_t first = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(first, 0);
  if (first == 0) hold_one_job();
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pid_t second = -1;
  (void)wait_until([&] {
    second = fork_as(first);
    return second >= 0 || errno != EEXIST;
  });
  if (second == 0) hold_one_job();
  ::close(names[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(names[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(got));
  ::close(names[0]);
  if (second < 0) GTEST_SKIP() << "the first holder's pid could not be taken again";
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto line_end = said.find('\n');
  ASSERT_NE(line_end, std::string::npos) << said;
  const std::string first_group = said.substr(0, line_end);
  const std::string second_group = said.substr(line_end + 1, said.size() - line_end - 2);
  EXPECT_NE(first_group.find("/quelby-job-"), std::string::npos) << first_group;
  EXPECT_NE(second_group.find("/quelby-job-"), std::string::npos) << second_group;
  EXPECT_NE(first_group, second_group) << "the later holder of pid " << first << " named its job's group as the first did";
  ASSERT_TRUE(probe.terminate());
}

// A later holder that got a gone holder's pid back, opening jobs while other holders sweep: the gone
// holder's group that still holds a program is named for the later holder's pid, yet the later
// holder's sweep passes over it (it is busy) and its jobs get groups of their own; the
// program in it runs on, where it was, and every job of the later holder holds what it started.
TEST_F(ProcessTest, AHolderWithAGoneHoldersPidLeavesThatHoldersBusyGroupAndItsProgramAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose a process id and move a program between groups";
  Job probe;
  auto probed = start_script(probe, "exec sleep 4251");
  ASSERT_TRUE(probed);
  const quelby::testing::KillsAtExit ends_the_probe{*probed};
  const auto place = job_group_place(probed->pid());
  if (!place) GTEST_SKIP() << "jobs have no control group on this machine";
  Job ended_job;
  auto ended = start_script(ended_job, "exit 0");
  ASSERT_TRUE(ended && ended->wait());
  const pid_t gone = ended->pid();
  // The gone holder's first group, with a program of its job left running in it.
  const auto left = place->parent / (place->own_prefix + std::to_string(gone) + "-0");
  const pid_t program = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::execl("/bin/sleep", "sleep", "4252", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const quelby::testing::KillsAtExit ends_the_program{program};
  // Another test's sweep may take the group while it is still empty: made again until it holds it.
  ASSERT_TRUE(wait_until([&] {
    if (::mkdir(left.c_str(), 0755) != 0 && errno != EEXIST) return false;
    std::ofstream(left / "cgroup.procs") << program << std::flush;
    return cgroup_of(program).ends_with("/" + left.filename().string());
  })) << left;
  // Other holders opening job after job, each opening a sweep.
  std::vector<pid_t> sweepers;
  for (int n = 0; n < 3; ++n) {
    const pid_t sweeper = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(sweeper, 0);
    if (sweeper == 0) {
      for (int i = 0; i < 30; ++i) {
        Job job;
        auto started = start_script(job, "exit 0");
        if (!started || !started->wait()) ::_exit(1);
      }
      ::_exit(0);
    }
    sweepers.push_back(sweeper);
  }
  pid_t taker = -1;
  (void)wait_until([&] {
    taker = fork_as(gone);
    return taker >= 0 || errno != EEXIST;
  });
  if (taker < 0) {
    for (pid_t sweeper : sweepers) ::waitpid(sweeper, nullptr, 0);
    quelby::testing::signal_own_child(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ::rmdir(left.c_str());
    GTEST_SKIP() << "the gone holder's pid could not be taken again";
  }
  if (taker == 0) {
    // 1: a start failed; 2: a job's program not in a group of its own; 3: not the job's member.
    for (int i = 0; i < 10; ++i) {
      Job job;
      auto started = start_script(job, "exec sleep 4253");
      if (!started) ::_exit(1);
      const std::string in = cgroup_of(started->pid());
      const bool own_group = in.find("/quelby-job-") != std::string::npos && !in.ends_with("/" + left.filename().string());
      const bool member = job.members() == std::vector<pid_t>{started->pid()};
      (void)job.terminate();
      (void)started->wait();
      if (!own_group) ::_exit(2);
      if (!member) ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(taker, &status, 0), taker);
  for (pid_t sweeper : sweepers) {
    int swept = 0;
    ASSERT_EQ(::waitpid(sweeper, &swept, 0), sweeper);
    EXPECT_TRUE(WIFEXITED(swept) && WEXITSTATUS(swept) == 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the later holder's jobs: code " << WEXITSTATUS(status);
  EXPECT_TRUE(ends_the_program.runs()) << "the gone holder's program was ended";
  EXPECT_TRUE(cgroup_of(program).ends_with("/" + left.filename().string())) << cgroup_of(program);
  EXPECT_TRUE(std::filesystem::exists(left));
  quelby::testing::signal_own_child(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return ::rmdir(left.c_str()) == 0 || errno == ENOENT; }));
  ASSERT_TRUE(probe.terminate());
}

// Whether this process's jobs get a control group of their own.
bool jobs_get_a_control_group() {
  Job probe;
  auto started = start_script(probe, "echo $$; read line");
  if (!started) return false;
  const pid_t shell = read_printed_pid(*started);
  const bool in_cgroup = shell > 0 && in_a_jobs_control_group(shell);
  (void)probe.terminate();
  (void)started->wait();
  return in_cgroup;
}

// How a member leaves a descendant behind that no parent or group ties to the job: each prints the
// descendant's pid and ends at once, before the job has looked.
const std::string escapes[] = {
    // A session of its own, its parent gone.
    "setsid " + quelby::testing::waits_until_the_test_ends() + " & echo $!; exit 0",
    // A double fork: the middle process ends first.
    "(setsid " + quelby::testing::waits_until_the_test_ends() + " & echo $!); exit 0",
    // The member kills its own keeper first, which a process of the job may do.
    "setsid " + quelby::testing::waits_until_the_test_ends() + " & echo $!; kill -9 $PPID; exit 0",
    // As above, having set its own limit of real-time CPU time first, as a real-time audio program does.
    "/usr/bin/prlimit --pid $$ --rttime=200000:200000; setsid " + quelby::testing::waits_until_the_test_ends() +
        " & echo $!; kill -9 $PPID; exit 0",
};

// A member that leaves a descendant behind as `script` does: the descendant stays a member, and
// ending the job ends it. 0 when it holds; the job's holder is this process. With `close`, the job
// is let go instead of terminated.
int orphan_of_a_quick_member_stays_in_the_job(bool close, const std::string& script) {
  auto job = std::make_unique<Job>();
  auto shell = start_script(*job, script);
  if (!shell) {
    std::fprintf(stderr, "the script did not start: %s\n", shell.error().text().c_str());
    return 10;
  }
  const pid_t escaped = read_printed_pid(*shell);
  if (escaped <= 0) return 11;
  const auto ends_the_sleeper = quelby::testing::KillsAtExit::told_waiter(escaped);
  // A member that killed its keeper ends without a status that could be learnt: its wait says so.
  if (auto ended = shell->wait(); ended ? !ended->success() : ended.error().text().find("could not be learnt") == std::string::npos)
    return 12;
  if (!wait_until([&] { return has_left_the_group(escaped); })) return 13;
  if (!ends_the_sleeper.runs()) return 14;
  auto members = job->members();
  if (std::ranges::find(members, escaped) == members.end()) return 15;
  if (close) {
    job.reset();
  } else {
    if (!job->terminate()) return 16;
    if (!job->members().empty()) return 17;
  }
  if (!wait_until([&] { return !ends_the_sleeper.runs(); })) return 18;
  return 0;
}

TEST_F(ProcessTest, AnOrphanWhoseParentEndedBeforeTheJobLookedStaysAMember) {
  // Root out of sight of the control groups is a case only a machine that lets a process leave them
  // can give (a plain chroot or a container may not); the other cases run everywhere.
  const bool can_leave = ::geteuid() == 0 && quelby::testing::machine_can(leave_the_control_groups);
  for (const std::string& script : escapes) {
    for (bool close : {false, true}) {
      SCOPED_TRACE(script + (close ? ", job let go" : ", terminate"));
      {
        SCOPED_TRACE(jobs_get_a_control_group() ? "with a control group" : "without a control group");
        EXPECT_EQ(orphan_of_a_quick_member_stays_in_the_job(close, script), 0);
      }
      if (::geteuid() != 0) continue;
      // An ordinary account may make no control group.
      EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] {
                  if (jobs_get_a_control_group()) return 30;
                  return orphan_of_a_quick_member_stays_in_the_job(close, script);
                }),
                0)
          << "as another account";
      // Root where no control-group file system is in sight.
      if (!can_leave) continue;
      EXPECT_EQ(quelby::testing::run_in_forked_child([] { return leave_the_control_groups(); },
                                                     [&] {
                                                       if (jobs_get_a_control_group()) return 30;
                                                       return orphan_of_a_quick_member_stays_in_the_job(close, script);
                                                     }),
                0)
          << "as root without the control groups";
    }
  }
  if (::geteuid() == 0 && !can_leave) {
    GTEST_SKIP() << "the case of root without the control groups was not run: this machine lets no process leave "
                    "them (no private mount namespace, or the control-group mounts cannot be detached)";
  }
}

// Ranges of marks no holder on this machine claims in: the upper half of the top range holds the
// ranges of jobs of a holder of all marks, and there is none. A process whose two marked limits both
// head one (as a keeper gives them) claims its slice there, as a holder of no job does at the top:
// the slices that the tests below fill with processes are then none that holders elsewhere on the
// machine want meanwhile. Each of those tests has a range of its own, apart from the others', so that
// they run side by side: taking turns with one range, the last waited out the others' runs, a
// minute and more on a loaded machine, and failed.
struct UnclaimedRange {
  rlim_t head;
  int bits;
  // The machine claim of the range: two copies of the suite on one machine take turns with it.
  const char* claim;
};
constexpr UnclaimedRange unclaimed_ranges[] = {
    {rlim_t{3} << 60, 60, "unclaimed-job-slices-3"},
    {rlim_t{7} << 59, 59, "unclaimed-job-slices-7"},
    {rlim_t{15} << 58, 58, "unclaimed-job-slices-15"},
};
static_assert(__builtin_ctzll(unclaimed_ranges[0].head) == unclaimed_ranges[0].bits &&
              __builtin_ctzll(unclaimed_ranges[1].head) == unclaimed_ranges[1].bits &&
              __builtin_ctzll(unclaimed_ranges[2].head) == unclaimed_ranges[2].bits);
// The range of the test that runs (its holders and fillers are forked from it and inherit it).
UnclaimedRange unclaimed_range = unclaimed_ranges[0];
bool lower_limit(int resource, rlim_t value);

// The heads of the slices a holder claims in a range: 2^10 of them, carved from the lower half of
// the range, the first the highest.
constexpr rlim_t slice_count = 1024;
rlim_t slice_head(rlim_t index) {
  return (unclaimed_range.head - (rlim_t{1} << (unclaimed_range.bits - 1))) -
         (2 * index - 1) * (rlim_t{1} << (unclaimed_range.bits - 2 - 10));
}

// Processes of this account that carry a limit in each slice of the unclaimed range but `spared`: each lowers
// its two marked limits (real-time CPU time, file locks) into two slices, as any process may its own,
// and waits to be ended.
struct SliceFillers {
  std::vector<pid_t> pids;
  explicit SliceFillers(std::set<rlim_t> spared = {}) {
    std::vector<rlim_t> heads;
    for (rlim_t index = 1; index <= slice_count; ++index)
      if (!spared.contains(index)) heads.push_back(slice_head(index));
    for (std::size_t at = 0; at < heads.size(); at += 2) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return;
      const rlim_t first = heads[at];
      const rlim_t second = at + 1 < heads.size() ? heads[at + 1] : heads[at];
      const pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
      if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const rlimit rttime{first, first};
        const rlimit locks{second, second};
        const char done = ::setrlimit(RLIMIT_RTTIME, &rttime) == 0 && ::setrlimit(RLIMIT_LOCKS, &locks) == 0 ? 'y' : 'n';
        [[maybe_unused]] auto written = ::write(ready[1], &done, 1);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char done = 0;
      const bool filled = pid > 0 && ::read(ready[0], &done, 1) == 1 && done == 'y';
      ::close(ready[0]);
      if (pid > 0) pids.push_back(pid);
      if (!filled) {
        failed = true;
        return;
      }
    }
  }
  SliceFillers(const SliceFillers&) = delete;
  SliceFillers& operator=(const SliceFillers&) = delete;
  ~SliceFillers() {
    for (pid_t pid : pids) quelby::testing::signal_own_child(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
  bool failed = false;
};

// With another process in every slice a holder could claim, a member that leaves a descendant
// behind and kills its keeper still leaves it in the job, and the job's end ends it. 0 when it holds;
// this process holds its first job.
int with_every_slice_taken_a_lost_keepers_orphan_stays_in_the_job(bool fill_them_here) {
  std::optional<SliceFillers> fillers;
  if (fill_them_here) fillers.emplace();
  if (fillers && fillers->failed) return 31;
  // (The look at whether jobs get a control group makes this holder's first job.)
  if (jobs_get_a_control_group()) return 30;
  return orphan_of_a_quick_member_stays_in_the_job(false, escapes[2]);
}

// Puts this process where a holder claims in the unclaimed range: both marked limits lowered to its
// head (root may raise them first, after an earlier job of this test program lowered them), and as
// `account` when given. False when it cannot.
bool start_as_a_holder_in_the_unclaimed_range(std::optional<uid_t> account) {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::geteuid() == 0 && (::setrlimit(RLIMIT_RTTIME, &unlimited) != 0 || ::setrlimit(RLIMIT_LOCKS, &unlimited) != 0))
    return false;
  rlimit own{};
  if (::getrlimit(RLIMIT_RTTIME, &own) != 0 || own.rlim_max < unclaimed_range.head) return false;
  if (!lower_limit(RLIMIT_RTTIME, unclaimed_range.head) || !lower_limit(RLIMIT_LOCKS, unclaimed_range.head))
    return false;
  if (!account) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(*account, *account, *account) == 0 &&
         ::setresuid(*account, *account, *account) == 0;
}

// Takes `range` for the test that runs: its turn with it against another copy of the suite on this
// machine, whose fillers would take the slices this one leaves free.
std::optional<quelby::testing::MachineClaim> unclaimed_range_turn(const UnclaimedRange& range) {
  unclaimed_range = range;
  std::optional<quelby::testing::MachineClaim> turn;
  quelby::testing::eventually([&] { return (turn = quelby::testing::MachineClaim::take(range.claim)).has_value(); });
  return turn;
}

constexpr const char* kept_below_the_unclaimed_range =
    "no child of this process could start as a holder in the unclaimed range: its limits are below it (an "
    "earlier job of this test program lowered them, and only root may raise them), or an earlier test of this "
    "program left it where the child cannot lower them or take on another account (run the test alone)";

// Runs `work` as a holder in the unclaimed range: as another account where this is root (an
// ordinary account makes no control group), else as this one. Its answer, or -1 when no process could start so.
int run_as_a_holder_in_the_unclaimed_range(const std::function<int()>& work) {
  const std::optional<uid_t> account =
      ::geteuid() == 0 ? std::optional<uid_t>(quelby::testing::other_account_uid) : std::nullopt;
  const auto holder_in_the_unclaimed_range = [account] { return start_as_a_holder_in_the_unclaimed_range(account); };
  if (!quelby::testing::machine_can(holder_in_the_unclaimed_range)) return -1;
  return quelby::testing::run_in_forked_child(holder_in_the_unclaimed_range, work);
}

TEST_F(ProcessTest, WithEverySliceTakenByOthersALostKeepersOrphanIsStillEndedWithTheJob) {
  const auto turn = unclaimed_range_turn(unclaimed_ranges[0]);
  ASSERT_TRUE(turn.has_value()) << "another copy of the suite kept this test's range of job marks past the long bound";
  {
    SCOPED_TRACE("the slices taken by processes of the holder's own account");
    const int held =
        run_as_a_holder_in_the_unclaimed_range([] { return with_every_slice_taken_a_lost_keepers_orphan_stays_in_the_job(true); });
    if (held == -1) GTEST_SKIP() << kept_below_the_unclaimed_range;
    if (held == 30) GTEST_SKIP() << "jobs of this account get a control group, which holds them without a mark";
    EXPECT_EQ(held, 0);
  }
  if (::geteuid() != 0) return;
  SCOPED_TRACE("the slices taken by processes of another account (root's, around a holder of an ordinary one)");
  // In a child of this process, whose limits root may raise for the processes it puts in the slices.
  const auto root_with_unlimited_marks = [] {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    return ::setrlimit(RLIMIT_RTTIME, &unlimited) == 0 && ::setrlimit(RLIMIT_LOCKS, &unlimited) == 0;
  };
  ASSERT_TRUE(quelby::testing::machine_can(root_with_unlimited_marks));
  EXPECT_EQ(quelby::testing::run_in_forked_child(root_with_unlimited_marks,
                                                 [] {
                                                   const SliceFillers of_root;
                                                   if (of_root.failed) return 31;
                                                   return run_as_a_holder_in_the_unclaimed_range([] {
                                                     return with_every_slice_taken_a_lost_keepers_orphan_stays_in_the_job(false);
                                                   });
                                                 }),
            0);
}

// With every slice but a few taken by others, a holder claims one of those, wherever its pid would
// have it start looking. 0 when it does; this process holds its first job.
int a_holder_claims_a_free_slice(const std::set<rlim_t>& free_slices) {
  SliceFillers fillers(free_slices);
  if (fillers.failed) return 31;
  Job job;
  auto started = start_script(job, "echo $$; read line");
  if (!started) return 10;
  if (read_printed_pid(*started) <= 0) return 11;
  rlimit own{};
  const bool claimed = ::getrlimit(RLIMIT_RTTIME, &own) == 0 &&
                       std::ranges::any_of(free_slices, [&](rlim_t index) { return own.rlim_max == slice_head(index); });
  (void)job.terminate();
  (void)started->wait();
  return claimed ? 0 : 12;
}

// A holder that found every slice taken claims again at a later job, once the others are gone: its
// own limit then heads a slice of its own, inside the range of the slice it shared. 0 when it does;
// this process holds its first job.
int a_holder_that_found_every_slice_taken_claims_again_later() {
  auto start_a_job = [](Job& job) {
    auto started = start_script(job, "echo $$; read line");
    return started && read_printed_pid(*started) > 0;
  };
  // (A job takes its mark when it is made: after the others took every slice.)
  std::optional<Job> first;
  {
    SliceFillers fillers;
    if (fillers.failed) return 31;
    first.emplace();
    if (!start_a_job(*first)) return 10;
  }
  rlimit own{};
  if (::getrlimit(RLIMIT_RTTIME, &own) != 0) return 11;
  const rlim_t shared = own.rlim_max;
  if (shared != slice_head(slice_count)) return 12;
  Job second;
  if (!start_a_job(second)) return 13;
  if (::getrlimit(RLIMIT_RTTIME, &own) != 0) return 14;
  const rlim_t width = rlim_t{1} << __builtin_ctzll(shared);
  const bool claimed = own.rlim_max < shared && shared - own.rlim_max < width;
  (void)first->terminate();
  (void)second.terminate();
  return claimed ? 0 : 15;
}

TEST_F(ProcessTest, AHolderThatFoundEverySliceTakenClaimsAgainAtALaterJob) {
  const auto turn = unclaimed_range_turn(unclaimed_ranges[1]);
  ASSERT_TRUE(turn.has_value()) << "another copy of the suite kept this test's range of job marks past the long bound";
  const int claimed = run_as_a_holder_in_the_unclaimed_range(a_holder_that_found_every_slice_taken_claims_again_later);
  if (claimed == -1) GTEST_SKIP() << kept_below_the_unclaimed_range;
  EXPECT_EQ(claimed, 0);
}

TEST_F(ProcessTest, AHolderLooksAtEverySliceForAFreeOne) {
  const auto turn = unclaimed_range_turn(unclaimed_ranges[2]);
  ASSERT_TRUE(turn.has_value()) << "another copy of the suite kept this test's range of job marks past the long bound";
  // A few free slices at the top, where a holder whose pid has it start further down only finds them
  // by going round: a few, since a holder elsewhere on the machine that starts meanwhile finds them too.
  const std::set<rlim_t> free_slices = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int claimed = run_as_a_holder_in_the_unclaimed_range([&] { return a_holder_claims_a_free_slice(free_slices); });
    if (claimed == -1) GTEST_SKIP() << kept_below_the_unclaimed_range;
    EXPECT_EQ(claimed, 0);
  }
}

// A process of the job started by a holder that dies outright: what its descendants left behind
// ends with the holder too, as a job ends with its last handle.
TEST_F(ProcessTest, AJobsEscapedDescendantsEndWithAHolderKilledOutright) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(report[0]);
    if (::geteuid() == 0) (void)leave_the_control_groups();
    auto* job = new Job();
    auto shell = start_script(*job, "setsid " + quelby::testing::waits_until_the_test_ends() + " & echo $!; exit 0");
    pid_t escaped = shell ? read_printed_pid(*shell) : -1;
    if (shell) (void)shell->wait();
    [[maybe_unused]] auto written = ::write(report[1], &escaped, sizeof escaped);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t escaped = -1;
  ASSERT_EQ(::read(report[0], &escaped, sizeof escaped), static_cast<ssize_t>(sizeof escaped));
  ::close(report[0]);
  ASSERT_GT(escaped, 0);
  const auto ends_the_sleeper = quelby::testing::KillsAtExit::told_waiter(escaped);
  ASSERT_TRUE(wait_until([&] { return has_left_the_group(escaped); }));
  quelby::testing::signal_own_child(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(wait_until([&] { return !ends_the_sleeper.runs(); }));
}

// A process of the holder's session that is no job's and joins a job's process group, as any
// process of the session may (setpgid), then waits to be ended. Ended and reaped when it goes; held
// by a pidfd, since a holder that adopts orphans may reap it first and its pid be given out again.
// With `limit`, it also lowers its hard limit of real-time CPU time to it, as any process may its own;
// with `control_group_procs`, it also writes itself into that control group, as a process of the
// account may.
struct GroupJoiner {
  pid_t pid = -1;
  explicit GroupJoiner(pid_t group, std::optional<rlim_t> limit = std::nullopt,
                       std::optional<std::string> control_group_procs = std::nullopt) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (pid == 0) {
      // Killed outright, the test takes it along.
      (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const rlimit lowered{limit.value_or(0), limit.value_or(0)};
      bool moved = true;
      if (control_group_procs) {
        const int procs = ::open(control_group_procs->c_str(), O_WRONLY | O_CLOEXEC);
        moved = procs >= 0 && ::write(procs, "0", 1) == 1;
        if (procs >= 0) ::close(procs);
      }
      const char joined =
          moved && ::setpgid(0, group) == 0 && (!limit || ::setrlimit(RLIMIT_RTTIME, &lowered) == 0) ? 'j' : 'n';
      [[maybe_unused]] auto written = ::write(ready[1], &joined, 1);
      for (;;) ::pause();
    }
    // Not reaped before it is ended: the pid names it until the pidfd holds it.
    if (pid > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::close(ready[1]);
    char joined = 0;
    if (pid > 0 && (::read(ready[0], &joined, 1) != 1 || joined != 'j')) {
      end();
      pid = -1;
    }
    ::close(ready[0]);
  }
  GroupJoiner(const GroupJoiner&) = delete;
  GroupJoiner& operator=(const GroupJoiner&) = delete;
  ~GroupJoiner() { end(); }
  // Still running (not a zombie, not reaped), as its pidfd tells: a holder that adopts orphans may
  // have reaped it, and its number be another's by now.
  bool runs() const {
    pollfd ended{pidfd, POLLIN, 0};
    return pid > 0 && pidfd >= 0 && ::poll(&ended, 1, 0) == 0;
  }

 private:
  void end() {
    if (pidfd < 0) return;
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    (void)::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    ::close(std::exchange(pidfd, -1));
  }
  int pidfd = -1;
};

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::ranges::find(pids, pid) != pids.end(); }

// A job whose program starts a grandchild, and a process that joined the job's group (and wrote
// itself into its control group, where the job has one): the joiner is no member and the job never
// signals or ends it; the grandchild is a member and ends with the job. 0 when it holds (run as
// root, and as an account that may make no control group).
int a_process_that_joins_the_group_is_no_member() {
  Job job;
  auto shell = start_script(job, "sleep 4271 & echo $!; wait");
  if (!shell) return 10;
  const pid_t grandchild = read_printed_pid(*shell);
  if (grandchild <= 0 || !job.group()) return 11;
  const auto ends_the_grandchild = quelby::testing::KillsAtExit::told(grandchild, "sleep", "4271");
  const auto control_group = jobs_control_group_procs(shell->pid());
  GroupJoiner joiner(*job.group(), std::nullopt, control_group);
  if (joiner.pid <= 0 || ::getpgid(joiner.pid) != *job.group()) return 12;
  if (jobs_control_group_procs(joiner.pid) != control_group) return 22;
  auto members = job.members();
  if (!contains(members, shell->pid())) return 13;
  if (!contains(members, grandchild)) return 14;
  if (contains(members, joiner.pid)) return 15;
  // Signals go to the members, not to the group.
  if (!job.signal_all(SIGSTOP)) return 16;
  if (!wait_until([&] {
        auto stat = read_file(quelby::testing::proc_folder_of_own(grandchild) + "/stat");
        return stat.find(") T ") != std::string::npos;
      }))
    return 17;
  const std::string joiner_stat = read_file(quelby::testing::proc_folder_of_own(joiner.pid) + "/stat");
  if (joiner_stat.find(") T ") != std::string::npos) return 18;
  if (!job.terminate()) return 19;
  if (ends_the_grandchild.runs() || runs_by_own_id(shell->pid())) return 20;
  if (!joiner.runs()) return 21;
  return 0;
}

// Runs `scenario` (0 when it holds) in this process, and as root also as an ordinary account, which
// may make no control group: there the job knows its members by descent and its mark alone.
void expect_here_and_without_a_control_group(const std::function<int()>& scenario) {
  {
    SCOPED_TRACE(jobs_get_a_control_group() ? "with a control group" : "without a control group");
    EXPECT_EQ(scenario(), 0);
  }
  if (::geteuid() != 0) return;
  EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid, [&scenario] {
              if (jobs_get_a_control_group()) return 30;
              return scenario();
            }),
            0)
      << "as another account";
}

TEST_F(ProcessTest, AProcessThatJoinsTheJobsGroupIsNoMemberAndIsNeverSignalledAsOne) {
  expect_here_and_without_a_control_group(a_process_that_joins_the_group_is_no_member);
}


// A holder of a job (letting its processes run on or not), forked: it starts `script` in the job,
// sends the test the two pids `picked` takes from the job and its program, and waits to be killed.
// The holder's pid and the pids; a pid that did not come is -1.
struct HolderOfAJob {
  pid_t holder = -1;
  pid_t ids[2] = {-1, -1};
  bool told() const { return ids[0] > 0 && ids[1] > 0; }
};

HolderOfAJob fork_a_holder_of_a_job(bool kill_on_close, const std::string& script,
                                    const std::function<void(Job&, OsResult<Process>&, pid_t*)>& picked) {
  HolderOfAJob held;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return held;
  held.holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (held.holder == 0) {
    ::close(report[0]);
    auto* job = new Job(kill_on_close);
    auto program = start_script(*job, script);
    pid_t ids[2] = {-1, -1};
    picked(*job, program, ids);
    [[maybe_unused]] auto written = ::write(report[1], ids, sizeof ids);
    for (;;) ::pause();
  }
  ::close(report[1]);
  if (held.holder > 0 && ::read(report[0], held.ids, sizeof held.ids) != static_cast<ssize_t>(sizeof held.ids))
    held.ids[0] = held.ids[1] = -1;
  ::close(report[0]);
  return held;
}

// A holder of a kill-on-close job killed outright: the job's program ends with it, a process that
// joined the job's group does not. 0 when it holds.
int a_holder_killed_outright_ends_no_process_that_joined_its_group() {
  const auto held = fork_a_holder_of_a_job(true, "echo $$; exec sleep 4272", [](Job& job, OsResult<Process>& program, pid_t* ids) {
    ids[0] = program ? read_printed_pid(*program) : -1;
    ids[1] = job.group().value_or(-1);
  });
  const pid_t holder = held.holder;
  const pid_t* ids = held.ids;
  if (holder < 0) return 11;
  const auto ends_the_program = quelby::testing::KillsAtExit::told(ids[0], "sleep", "4272");
  if (!held.told()) {
    quelby::testing::signal_own_child(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return 12;
  }
  GroupJoiner joiner(ids[1]);
  // Seen while the holder holds its job: once the holder is gone, others reap the group's leader.
  const auto leader = quelby::testing::SeenProcess::seen(ids[1]);
  quelby::testing::signal_own_child(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  if (joiner.pid <= 0) return 13;
  if (!wait_until([&] { return !ends_the_program.runs(); })) return 14;
  // The group's leader is gone too: whatever it was to end, it has.
  if (!wait_until([&] { return leader.ended(); })) return 15;
  if (!joiner.runs()) return 16;
  return 0;
}

TEST_F(ProcessTest, AHolderKilledOutrightEndsItsJobButNoProcessThatJoinedTheJobsGroup) {
  expect_here_and_without_a_control_group(a_holder_killed_outright_ends_no_process_that_joined_its_group);
}

// The parent of `pid` (this namespace's id) from /proc; 0 once it is gone.
pid_t parent_of(pid_t pid) { return quelby::testing::parent_by_own_id(pid); }

// A holder of a kill-on-close job, forked: it starts `script` in the job, reads the pids the script
// prints on its first line (as many as `ids` holds), calls `then` (which may act on the script) and
// sends the test the pids, the job's group last, then waits to be killed. Each printed process (and
// the group's leader) is held at the read, while the holder still holds its job, and only one
// started since the holder (SignalledProcess::started_since): the test stops, resumes and ends it
// through process(i) alone, which reaches nothing once it ended, however soon its number comes
// round; each still held is ended when the value goes.
struct ForkedHolder {
  pid_t holder = -1;
  std::vector<pid_t> ids;
  ForkedHolder(const std::string& script, std::size_t printed, const std::function<bool(Process&)>& then) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (holder == 0) {
      ::close(report[0]);
      auto* job = new Job();
      auto program = start_script(*job, script);
      std::vector<pid_t> read(printed + 1, -1);
      if (program) {
        std::string line;
        char c = 0;
        while (::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n') line.push_back(c);
        std::istringstream numbers(line);
        for (std::size_t i = 0; i < printed; ++i) numbers >> read[i];
        if (!then(*program)) read[0] = -1;
      }
      read[printed] = job->group().value_or(-1);
      [[maybe_unused]] auto written = ::write(report[1], read.data(), read.size() * sizeof(pid_t));
      for (;;) ::pause();
    }
    ::close(report[1]);
    ids.assign(printed + 1, -1);
    const auto size = static_cast<ssize_t>(ids.size() * sizeof(pid_t));
    if (holder < 0 || ::read(report[0], ids.data(), static_cast<std::size_t>(size)) != size) ids.assign(printed + 1, -1);
    ::close(report[0]);
    for (const pid_t id : ids) held.push_back(quelby::testing::SignalledProcess::started_since(id, holder));
  }
  ForkedHolder(const ForkedHolder&) = delete;
  ForkedHolder& operator=(const ForkedHolder&) = delete;
  ~ForkedHolder() {
    kill_outright();
    for (const auto& one : held) (void)one.signal(SIGKILL);
  }
  bool ready() const { return holder > 0 && std::ranges::all_of(ids, [](pid_t id) { return id > 0; }); }
  // The printed process `i` (the group's leader last) as held at the read; it holds nothing when
  // the number named no process started since the holder.
  const quelby::testing::SignalledProcess& process(std::size_t i) const { return held.at(i); }
  void kill_outright() {
    if (holder <= 0) return;
    quelby::testing::signal_own_child(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    holder = -1;
  }

 private:
  std::vector<quelby::testing::SignalledProcess> held;
};

// The stream sockets among this process's descriptors, by their names ("socket:[INODE]").
std::map<std::string, int> own_stream_sockets() {
  std::map<std::string, int> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t length = sizeof type;
    if (!ec && target.starts_with("socket:") && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
        type == SOCK_STREAM)
      sockets[target] = fd;
  }
  return sockets;
}

// A job whose leader a process of the account stopped while the keeper line filled (through the
// holder's end of it here, as through many starts): a further start in the job is refused at once,
// never left waiting for the leader to read, and the job starts programs again once its leader goes
// on. 0 when it holds.
int a_start_into_a_job_whose_leader_reads_nothing_is_refused_at_once() {
  const auto before = own_stream_sockets();
  Job job;
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"4291"};
  options.job = &job;
  auto first = start_process(options);
  if (!first || !job.group()) return 10;
  // The line's end is the one new stream socket whose peer went to another process (the leader): the
  // job's life line, made with it, has both its ends here. Never the new socket named last: which of
  // them carries the larger number depends on the CPU each was made on.
  std::set<int> made;
  for (const auto& [name, fd] : own_stream_sockets())
    if (!before.contains(name)) made.insert(fd);
  const auto found = quelby::testing::end_whose_peer_is_elsewhere(made);
  if (!found) return 11;
  const int line = *found;
  // The job's leader is this process's child.
  const auto leader = quelby::testing::SignalledProcess::own_child(*job.group());
  if (!leader.signal(SIGSTOP)) return 12;
  // Stopped, not only sent the stop: a leader inside a read when the signal came finishes that read
  // first, and what it takes off the line after the fill below leaves room for the next keeper's word.
  if (!wait_until([&] {
        const auto state = state_and_parent(*job.group());
        return state && state->first == 'T';
      }))
    return 13;
  const std::string block(4096, 'x');
  while (::send(line, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  while (::send(line, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  std::atomic<int> answered{0};
  std::thread starting([&] {
    auto again = start_process(options);
    answered = again ? 1 : 2;
  });
  const bool at_once = wait_until([&] { return answered != 0; });
  (void)leader.signal(SIGCONT);
  starting.join();
  if (!at_once) return 14;
  if (answered != 2) return 15;
  if (!wait_until([&] { return start_process(options).has_value(); })) return 16;
  return 0;
}

TEST_F(ProcessTest, AStartIntoAJobWhoseLeaderReadsNothingIsRefusedAtOnce) {
  if (!quelby::testing::unix_socket_peers_told())
    GTEST_SKIP() << "the kernel's socket diagnostics tell no Unix socket's peer here: the job's keeper line cannot be "
                    "told from its life line";
  ASSERT_EQ(a_start_into_a_job_whose_leader_reads_nothing_is_refused_at_once(), 0);
}

// A holder of a kill-on-close job killed outright while every keeper of the job lives: its program
// ends with it; a process of the holder's session that joined the job's group (and control group, if
// it has one) and lowered its limit to the job's mark (claims any process of the account can make of
// itself) is no process of the job, and runs on. 0 when it holds.
int a_holder_killed_outright_ends_no_process_that_forged_its_jobs_mark() {
  ForkedHolder held("echo $$; exec sleep 4273", 1, [](Process&) { return true; });
  if (!held.ready()) return 10;
  const pid_t program = held.ids[0];
  const auto mark = hard_rttime_limit(program);
  if (!mark || *mark == "unlimited") return 11;
  GroupJoiner forger(held.ids[1], static_cast<rlim_t>(std::stoull(*mark)), jobs_control_group_procs(program));
  if (forger.pid <= 0 || hard_rttime_limit(forger.pid) != mark) return 12;
  held.kill_outright();
  if (!wait_until([&] { return !held.process(0).runs(); })) return 13;
  // The group's leader is gone too: whatever it was to end, it has.
  if (!wait_until([&] { return !held.process(1).runs(); })) return 14;
  if (!forger.runs()) return 15;
  return 0;
}

TEST_F(ProcessTest, AHolderKilledOutrightLeavesAProcessThatForgedTheMarkOfAJobWhoseKeepersLive) {
  expect_here_and_without_a_control_group(a_holder_killed_outright_ends_no_process_that_forged_its_jobs_mark);
}

// A holder of a kill-on-close job whose program left an orphan in a session of its own, did
// `before_the_kill` and killed its keeper, handed to `then` (0 when what it checks holds) once the
// orphan is out of the job's group; the orphan (`ids[0]`) and the program (`ids[1]`) are ended when
// the holder goes.
int with_a_holder_whose_keeper_was_lost(const std::string& before_the_kill,
                                        const std::function<int(ForkedHolder&)>& then) {
  // By full paths: inside a user namespace of the account's own the system's folders are no account's
  // it knows, so nothing is looked up on a search path there.
  ForkedHolder held("/usr/bin/setsid /usr/bin/" + quelby::testing::waits_until_the_test_ends() +
                        " & echo $! $$ $PPID; read line;" + before_the_kill + " kill -9 $PPID; exec /bin/sleep 4275",
                    3,
                    [](Process& program) {
                      const pid_t shell = program.pid();
                      const pid_t keeper = parent_of(shell);
                      if (quelby::testing::write_without_sigpipe(program.stdin_pipe(), "\n", 1) != 1) return false;
                      return wait_until([&] { return parent_of(shell) != keeper; });
                    });
  if (!held.ready()) return 10;
  const pid_t escaped = held.ids[0];
  const auto ends_the_escaped = quelby::testing::KillsAtExit::told_waiter(escaped);
  if (!wait_until([&] { return has_left_the_group(escaped); })) return 11;
  return then(held);
}

// A holder of a kill-on-close job killed outright after the job's program left an orphan in a session
// of its own, did `before_the_kill` and killed its keeper: what the keeper handed on (the program, and
// the orphan, which is in no group of the job) is still the job's and ends with the holder. 0 when it
// holds.
int a_holder_killed_outright_ends_what_a_lost_keeper_handed_on(const std::string& before_the_kill) {
  return with_a_holder_whose_keeper_was_lost(before_the_kill, [](ForkedHolder& held) {
    const pid_t escaped = held.ids[0];
    const pid_t program = held.ids[1];
    held.kill_outright();
    if (!wait_until([&] { return !held.process(1).runs(); })) return 12;
    if (!wait_until([&] { return !held.process(0).runs(); })) return 13;
    if (!wait_until([&] { return !held.process(3).runs(); })) return 14;
    return 0;
  });
}

TEST_F(ProcessTest, AHolderKilledOutrightEndsWhatAKilledKeeperOfItsJobHandedOnWhereverItWent) {
  expect_here_and_without_a_control_group([] { return a_holder_killed_outright_ends_what_a_lost_keeper_handed_on(""); });
}

// Two holders with the same limit (both forked from one process: as the host and the service host
// both start from the top, as two programs of one job both start from its mark, as every process
// under a limit an administrator set starts from that), each with a kill-on-close job whose program
// left an orphan in a session of its own and killed its keeper, both killed outright while their
// jobs' leaders are held stopped (as a process of the account may), so that both holders' orphans
// are where the holders' orphans go before either leader looks: the first leader, let go on, ends
// its own job's orphan and program and nothing of the second job, which ends once its own leader
// goes on. The holders' orphans go to their parent, which adopts orphans as a session's service
// manager does (an init may end what it adopts by itself, and nothing would be seen). 0 when it
// holds.
bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

int each_dying_leader_ends_only_what_its_own_lost_keeper_handed_on(const std::function<bool()>& start_from) {
  return quelby::testing::run_in_forked_child([&] { return adopt_orphans() && start_from(); }, [] {
    return with_a_holder_whose_keeper_was_lost("", [](ForkedHolder& first) {
      return with_a_holder_whose_keeper_was_lost("", [&](ForkedHolder& second) {
        const pid_t leaders[2] = {first.ids[3], second.ids[3]};
        const quelby::testing::SignalledProcess* const held[2] = {&first.process(3), &second.process(3)};
        auto stopped = [](pid_t pid) {
          auto state = state_and_parent(pid);
          return state && state->first == 'T';
        };
        struct GoOn {
          const quelby::testing::SignalledProcess* const* leaders;
          ~GoOn() {
            for (int i = 0; i < 2; ++i) (void)leaders[i]->signal(SIGCONT);
          }
        } go_on_at_the_end{held};
        for (int i = 0; i < 2; ++i) {
          if (!held[i]->signal(SIGSTOP)) return 20;
          if (!wait_until([&] { return stopped(leaders[i]); })) return 21;
        }
        first.kill_outright();
        second.kill_outright();
        if (!held[0]->signal(SIGCONT)) return 22;
        if (!wait_until([&] { return !first.process(1).runs() && !first.process(0).runs(); })) return 23;
        if (!wait_until([&] { return !held[0]->runs(); })) return 24;
        // The first leader has ended: whatever it was to end, it has.
        if (!second.process(0).runs() || !second.process(1).runs()) return 25;
        if (!held[1]->signal(SIGCONT)) return 26;
        if (!wait_until([&] { return !second.process(1).runs() && !second.process(0).runs(); })) return 27;
        if (!wait_until([&] { return !held[1]->runs(); })) return 28;
        return 0;
      });
    });
  });
}

// Sets this process's hard limit of `resource` to `value` (the soft one at most that), as a launcher
// or an administrator may before the holders start.
bool lower_limit(int resource, rlim_t value) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return false;
  limit.rlim_max = value;
  limit.rlim_cur = std::min(limit.rlim_cur, value);
  return ::setrlimit(resource, &limit) == 0;
}

// The mark a keeper gives a program of its job: the range the job's holder carved for it, in the limit
// of real-time CPU time and the same value in the limit of file locks. A job of a holder of no job
// whose own first mark this is.
rlim_t a_jobs_mark() {
  Job job;
  auto program = start_script(job, "exec sleep 4279");
  if (!program) return 0;
  const auto mark = hard_rttime_limit(program->pid());
  (void)job.terminate();
  (void)program->wait();
  return mark && *mark != "unlimited" ? static_cast<rlim_t>(std::stoull(*mark)) : 0;
}

// Makes this process carry what a keeper gives its program (see a_jobs_mark).
bool start_as_a_program_of_a_job() {
  const rlim_t mark = a_jobs_mark();
  return mark != 0 && lower_limit(RLIMIT_RTTIME, mark) && lower_limit(RLIMIT_LOCKS, mark);
}

// Where holders forked from one process start from, and how that process gets there.
struct StartFromOneLimit {
  const char* from;
  std::function<bool()> start_from;
};

TEST_F(ProcessTest, TwoHoldersWithTheSameLimitKilledOutrightEachEndOnlyWhatTheirOwnJobsLostKeeperHandedOn) {
  if (!quelby::testing::machine_can(adopt_orphans))
    GTEST_SKIP() << "this machine lets no process adopt the orphans below it (PR_SET_CHILD_SUBREAPER)";
  const StartFromOneLimit starts[] = {
      {"both holders of no job", [] { return true; }},
      {"both programs of one job",
       start_as_a_program_of_a_job},
      {"both under a limit set from outside", [] { return lower_limit(RLIMIT_RTTIME, rlim_t{1} << 40); }},
      {"both under a limit set from outside that is no power of two",
       [] { return lower_limit(RLIMIT_RTTIME, 5'000'000'000'000ull); }},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.from);
    expect_here_and_without_a_control_group(
        [&] { return each_dying_leader_ends_only_what_its_own_lost_keeper_handed_on(start.start_from); });
  }
}

// The next pid this PID namespace gives is `pid` (as the pids come round again once they wrap); false
// where this process may not choose it.
bool next_pid_is(pid_t pid) { return quelby::testing::next_id_is(pid); }

constexpr const char* pid_reuse_inner_variable = "QUELBY_HOLDER_PID_REUSE_INNER";

// A holder of a job that lets its processes run on is killed outright, leaving its job's sleeper below
// its keeper where the holder's orphans go; a later holder gets the dead holder's pid back, and its
// kill-on-close job's program leaves an orphan and kills its keeper before that holder is killed
// outright too: its dying leader ends its own job's orphan and program, and nothing of the dead
// holder's job, which shares no range with it. Inside a PID namespace of its own, whose first process
// this is (the holders' orphans come to it). 0 when it holds, 77 when the pid cannot be chosen.
int a_later_holder_with_a_dead_holders_pid_ends_nothing_of_its_jobs() {
  const auto dead = fork_a_holder_of_a_job(false, "exec /bin/sleep 4293", [](Job&, OsResult<Process>& sleeper, pid_t* ids) {
    ids[0] = sleeper ? sleeper->pid() : -1;
    ids[1] = sleeper ? parent_of(sleeper->pid()) : -1;
  });
  const pid_t first = dead.holder;
  const pid_t* left = dead.ids;
  if (first < 0) return 11;
  const auto ends_the_sleeper = quelby::testing::KillsAtExit::told(left[0], "sleep", "4293");
  const auto ends_its_keeper = quelby::testing::KillsAtExit::told(left[1], quelby::testing::KillsAtExit::this_program());
  quelby::testing::signal_own_child(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  if (!dead.told()) return 12;
  // The keeper goes on (its job lets the sleeper run on) and comes here.
  if (!wait_until([&] { return parent_of(left[1]) == ::getpid(); })) return 13;
  if (!next_pid_is(first)) return 77;
  return with_a_holder_whose_keeper_was_lost("", [&](ForkedHolder& later) {
    if (later.holder != first) return 77;
    later.kill_outright();
    if (!wait_until([&] { return !later.process(0).runs() && !later.process(1).runs(); })) return 14;
    if (!wait_until([&] { return !later.process(3).runs(); })) return 15;
    // The later holder's leader has ended: whatever it was to end, it has.
    if (!ends_the_sleeper.runs() || !ends_its_keeper.runs()) return 16;
    return 0;
  });
}

TEST_F(ProcessTest, ALaterHolderWithADeadHoldersPidSharesNoRangeWithItsJobs) {
  if (std::getenv(pid_reuse_inner_variable) != nullptr) {
    std::printf("inside the namespace\n");
    const int outcome = a_later_holder_with_a_dead_holders_pid_ends_nothing_of_its_jobs();
    if (outcome == 77) GTEST_SKIP() << "no pid of this PID namespace could be given again on purpose (ns_last_pid)";
    EXPECT_EQ(outcome, 0);
    return;
  }
  const std::string test = "ProcessTest.ALaterHolderWithADeadHoldersPidSharesNoRangeWithItsJobs";
  {
    SCOPED_TRACE("as this account");
    run_in_own_pid_namespace(test, pid_reuse_inner_variable, root() / "inner.log", /*own_user_namespace=*/true);
  }
  if (::geteuid() != 0 || IsSkipped() || HasFatalFailure()) return;
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const int reachable = quelby::testing::run_as_account(quelby::testing::other_account_uid,
                                                        [&] { return ::access(self, X_OK) == 0 ? 0 : 1; });
  if (reachable != 0) GTEST_SKIP() << "the other account may not run this test program";
  SCOPED_TRACE("as an ordinary account, whose jobs get no control group");
  const FolderForEveryone logs("pid-reuse");
  run_in_own_pid_namespace(test, pid_reuse_inner_variable, logs.path / "inner.log", /*own_user_namespace=*/true,
                           AccountCredentials{quelby::testing::other_account_uid, quelby::testing::other_account_uid, {}});
}

// Holders forked from one process at the same moment, each making a job at once: the mark each job
// gives its program lies in no other holder's job's range. 0 when it holds.
int holders_starting_at_once_get_ranges_apart() {
  constexpr int holders = 8;
  int go[2], report[2], stop[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return 10;
  std::vector<pid_t> forked;
  for (int i = 0; i < holders; ++i) {
    const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (holder == 0) {
      ::close(go[1]);
      ::close(stop[1]);
      char byte = 0;
      [[maybe_unused]] auto went = ::read(go[0], &byte, 1);
      Job job;
      auto program = start_script(job, "exec /bin/sleep 4295");
      const auto mark = program ? hard_rttime_limit(program->pid()) : std::nullopt;
      const unsigned long long value = mark && *mark != "unlimited" ? std::stoull(*mark) : 0;
      [[maybe_unused]] auto written = ::write(report[1], &value, sizeof value);
      [[maybe_unused]] auto stopped = ::read(stop[0], &byte, 1);
      (void)job.terminate();
      ::_exit(0);
    }
    if (holder > 0) forked.push_back(holder);
  }
  ::close(report[1]);
  ::close(stop[0]);
  ::close(go[1]);
  std::vector<unsigned long long> marks;
  unsigned long long value = 0;
  while (marks.size() < forked.size() && ::read(report[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value))
    marks.push_back(value);
  ::close(stop[1]);
  for (pid_t holder : forked) ::waitpid(holder, nullptr, 0);
  ::close(go[0]);
  ::close(report[0]);
  if (forked.size() != holders || marks.size() != forked.size()) return 11;
  // The range a mark heads: (mark - 2^z, mark], z its trailing zero bits.
  auto within = [](unsigned long long limit, unsigned long long mark) {
    return limit <= mark && mark - limit < (1ull << __builtin_ctzll(mark));
  };
  for (std::size_t a = 0; a < marks.size(); ++a) {
    if (marks[a] == 0) return 12;
    for (std::size_t b = 0; b < marks.size(); ++b)
      if (a != b && within(marks[a], marks[b])) return 13;
  }
  return 0;
}

TEST_F(ProcessTest, HoldersStartingAtOnceFromOneLimitGetRangesApart) {
  const StartFromOneLimit starts[] = {
      {"holders of no job", [] { return true; }},
      {"programs of one job",
       start_as_a_program_of_a_job},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.from);
    if (!quelby::testing::machine_can(start.start_from))
      GTEST_SKIP() << "this machine lets no process start jobs or lower its own limits: " << start.from;
    EXPECT_EQ(quelby::testing::run_in_forked_child(start.start_from, holders_starting_at_once_get_ranges_apart), 0);
  }
}

// A child that other code of the holder forked itself (a library's, as popen's) after the holder made
// its first job carries the holder's own limit: it is no job's, and its end stays for that code to
// reap. 0 when it holds.
int a_plain_child_forked_after_the_first_job_is_reaped_by_its_own_code() {
  Job job;
  auto first = start_script(job, "echo $$; read line");
  if (!first) return 10;
  if (read_printed_pid(*first) <= 0) return 11;
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child < 0) return 12;
  if (child == 0) ::_exit(7);
  if (!wait_until([&] { return state_and_parent(child) && state_and_parent(child)->first == 'Z'; })) return 13;
  // Every look at a job reaps the ended orphans the holder adopted.
  (void)job.members();
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 14;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) return 15;
  (void)job.terminate();
  return 0;
}

TEST_F(ProcessTest, APlainChildOfTheHolderStaysForItsOwnCodeToReap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a job as an account that may make no control group";
  EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid,
                                            a_plain_child_forked_after_the_first_job_is_reaped_by_its_own_code),
            0);
}

// As above, but before it kills its keeper the program tries to write the keepers' word of an own end
// into every pipe and socket the holder holds (through /proc, as any process of the account may): what
// the killed keeper handed on still ends with the holder.
int a_holder_killed_outright_ends_what_a_lost_keeper_handed_on_whatever_the_program_told() {
  return a_holder_killed_outright_ends_what_a_lost_keeper_handed_on(
      // The shell's own folder first: $PPID is this namespace's id, which /proc may show otherwise.
      " read -r own < /proc/self/stat; set -- $own; holder=$(cut -d' ' -f4 /proc/$4/stat);"
      // Not the pipes the holder shares with the test (the pids it sends).
      " tester=$(cut -d' ' -f4 /proc/$holder/stat); shared=$(readlink /proc/$tester/fd/*);"
      " for fd in /proc/$holder/fd/*; do pipe=$(readlink $fd); case $pipe in pipe:*|socket:*)"
      " case \"$shared\" in *\"$pipe\"*) ;; *)"
      " timeout 1 sh -c \"printf e >> $fd\" 2>/dev/null;; esac;; esac; done;");
}

// A holder of a kill-on-close job killed outright while a process of the account holds the job's
// keeper stopped: the keeper never says it ended, and once the leader's wait is over the keeper and
// its program end all the same. 0 when it holds.
int a_holder_killed_outright_ends_the_job_below_a_stopped_keeper() {
  ForkedHolder held("echo $$ $PPID; exec sleep 4278", 2, [](Process&) { return true; });
  if (!held.ready()) return 10;
  const pid_t program = held.ids[0];
  const pid_t keeper = held.ids[1];
  const auto& held_keeper = held.process(1);
  if (!held_keeper.signal(SIGSTOP)) return 11;
  held.kill_outright();
  if (!wait_until([&] { return !held.process(0).runs(); })) {
    (void)held_keeper.signal(SIGCONT);
    return 12;
  }
  if (!wait_until([&] { return !held.process(1).runs() && !held.process(2).runs(); })) return 13;
  return 0;
}

TEST_F(ProcessTest, AHolderKilledOutrightEndsTheJobBelowAKeeperThatWasStopped) {
  expect_here_and_without_a_control_group(a_holder_killed_outright_ends_the_job_below_a_stopped_keeper);
}

// A holder of a kill-on-close job killed outright while a fork of it that never execs still holds
// every descriptor the holder had (as the job's leader does until it closes them, or a fork of other
// code), with the job's leader stopped by a process of the account so that its own pass does not
// end the job instead: the keeper still learns that its holder died and ends the program. Before,
// a keeper learnt it only once the job's life line closed, which the fork held open: the program ran
// on for as long as the fork lived (12). 0 when it holds.
int a_holder_killed_outright_ends_its_job_while_a_fork_of_it_holds_what_it_held() {
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return 10;
  // The fork ends once this scenario has (its release pipe's last write end is here): a KillsAtExit
  // holds no process where pidfds are refused.
  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) return 10;
  ForkedHolder held("echo $$ $PPID; exec sleep 4294", 2, [&](Process&) {
    const pid_t copy = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
    if (copy == 0) {
      ::close(release[1]);
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    return copy > 0 && ::write(told[1], &copy, sizeof copy) == static_cast<ssize_t>(sizeof copy);
  });
  ::close(release[0]);
  struct LetsGo {
    int fd;
    ~LetsGo() { ::close(fd); }
  } const lets_the_copy_go{release[1]};
  ::close(told[1]);
  pid_t copy = -1;
  const bool got = held.ready() && ::read(told[0], &copy, sizeof copy) == static_cast<ssize_t>(sizeof copy);
  ::close(told[0]);
  const auto ends_the_copy = quelby::testing::KillsAtExit::told(got ? copy : -1, quelby::testing::KillsAtExit::this_program());
  if (!got) return 11;
  const auto& leader = held.process(2);
  if (!leader.signal(SIGSTOP)) return 13;
  held.kill_outright();
  const bool ended = wait_until([&] { return !held.process(0).runs(); });
  (void)leader.signal(SIGKILL);
  return ended ? 0 : 12;
}

TEST_F(ProcessTest, AHolderKilledOutrightEndsItsJobWhileAForkOfItHoldsWhatItHeld) {
  expect_here_and_without_a_control_group(a_holder_killed_outright_ends_its_job_while_a_fork_of_it_holds_what_it_held);
}

// The same where the kernel gives pidfds but the holder may not open one (a container's filter of
// the system calls it does not know refuses pidfd_open): the keeper has no pidfd of its holder and
// must still learn of its end without the life line the fork holds open.
TEST_F(ProcessTest, AHolderKilledOutrightEndsItsJobWhileAForkOfItHoldsWhatItHeldWhereNoPidfdMayBeOpened) {
  if (!quelby::testing::machine_can(quelby::testing::refuse_pidfd_open_with_eperm))
    GTEST_SKIP() << "no filter of system calls could be set here";
  if (proc_table_view().depth > 1)
    GTEST_SKIP() << "under an outer namespace's /proc without pidfds no id read there can be told to be the "
                    "process meant, so a keeper ends nothing it cannot hold";
  expect_here_and_without_a_control_group([] {
    return quelby::testing::run_in_forked_child(
        quelby::testing::refuse_pidfd_open_with_eperm,
        a_holder_killed_outright_ends_its_job_while_a_fork_of_it_holds_what_it_held);
  });
}

// Runs `work` (0 when it holds) in a forked holder whose hard limit of real-time CPU time is at the
// bottom, so that its jobs get no mark, where its jobs get a control group; 41 where they get none.
int in_a_holder_with_no_room_for_marks(const std::function<int()>& work) {
  return quelby::testing::run_in_forked_child([] { return true; }, [&work] {
    const rlimit bottom{1, 1};
    if (::setrlimit(RLIMIT_RTTIME, &bottom) != 0) return 40;
    if (!jobs_get_a_control_group()) return 41;
    return work();
  });
}

// As above, in a holder whose range of marks has no room (its hard limit of real-time CPU time was
// lowered to the bottom before it made the job): its jobs get no mark, and with a control group the
// dying leader ends what runs below the keeper, which is not in the group. The stopped keeper must
// still end (13: the leader ended, the keeper stayed stopped).
int a_holder_with_no_room_for_marks_killed_outright_ends_the_job_below_a_stopped_keeper() {
  ForkedHolder held("echo $$ $PPID; exec sleep 4279", 2, [](Process&) { return true; });
  if (!held.ready()) return 10;
  const pid_t keeper = held.ids[1];
  if (!held.process(1).signal(SIGSTOP)) return 11;
  held.kill_outright();
  if (!wait_until([&] { return !held.process(0).runs(); })) return 12;
  // The leader ends once its wait for the keepers is over; the keeper is to end with it.
  if (!wait_until([&] { return !held.process(2).runs(); })) return 14;
  if (!wait_until([&] { return !held.process(1).runs(); })) return 13;
  return 0;
}

TEST_F(ProcessTest, AHolderWithNoRoomForMarksKilledOutrightEndsTheJobBelowAKeeperThatWasStopped) {
  EXPECT_EQ(in_a_holder_with_no_room_for_marks(a_holder_with_no_room_for_marks_killed_outright_ends_the_job_below_a_stopped_keeper),
            0);
}

// The same where the holder may not open a pidfd (a container's filter refuses pidfd_open): its
// keepers give the leader no pidfd of themselves, and the leader knows them by the ids the kernel
// tells with their first word. Before, it held none, so the program ran on below the stopped keeper
// after the leader ended (12).
TEST_F(ProcessTest, AHolderWithNoRoomForMarksKilledOutrightEndsTheJobBelowAStoppedKeeperWhereNoPidfdMayBeOpened) {
  if (!quelby::testing::machine_can(quelby::testing::refuse_pidfd_open_with_eperm))
    GTEST_SKIP() << "no filter of system calls could be set here";
  const int ended = in_a_holder_with_no_room_for_marks([] {
    if (!quelby::testing::refuse_pidfd_open_with_eperm()) return 42;
    return a_holder_with_no_room_for_marks_killed_outright_ends_the_job_below_a_stopped_keeper();
  });
  if (ended == 41) GTEST_SKIP() << "jobs get no control group here";
  EXPECT_EQ(ended, 0);
}

// Reaps `pid`, a child of this process, once it has ended; false when it did not within the wait.
bool reaped_once_ended(pid_t pid) {
  return wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
}

// As the first process of a PID namespace with a /proc of its own (where the namespace's next id can
// be set): a holder with no room for marks whose holder may not open a pidfd, so that its keepers are
// named to the job's leader by their ids alone. With the leader stopped by a process of the account,
// one keeper ends by itself (its program did; with `killed`, it is killed instead) and another is
// stopped; the holder is then killed outright, the keeper that ended is reaped where the holder's
// children went, and a newcomer started there takes its id, with a process of its own below it. The
// leader goes on and, judging the job by its keepers, must take the newcomer for none: the keeper's
// own word that it ended came on the line after its first, and a killed keeper's first word told
// the start it had, which the newcomer's is not. "held", or what went wrong; none where the machine
// gives no such namespace.
std::optional<std::string> a_dying_leader_takes_no_newcomer_at_the_id_of_a_keeper_that_ended(bool killed) {
  if (!quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return "no pipe";
  const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (holder == 0) {
    ::close(told[0]);
    // The stopped keeper, the keeper that ends by itself, the job's leader; 0: why not (see below).
    pid_t ids[3] = {0, 0, 0};
    const rlimit bottom{1, 1};
    if (::setrlimit(RLIMIT_RTTIME, &bottom) != 0) {
      ids[0] = -1;
    } else if (!jobs_get_a_control_group()) {
      ids[0] = -2;
    } else if (!quelby::testing::refuse_pidfd_open_with_eperm()) {
      ids[0] = -3;
    } else {
      auto* job = new Job();
      auto stays = new OsResult<Process>(start_script(*job, "echo $PPID; exec sleep 4302"));
      if (*stays) ids[0] = read_printed_pid(**stays);
      ids[2] = job->group().value_or(0);
      const auto stopped = [](pid_t pid) {
        return wait_until([&] {
          const auto now = state_and_parent(pid);
          return now && now->first == 'T';
        });
      };
      if (ids[0] > 0 && ids[2] > 0 && quelby::testing::signal_own_child(ids[2], SIGSTOP) && stopped(ids[2])) {
        auto ends = start_script(*job, killed ? "echo $PPID; exec sleep 4303" : "echo $PPID");
        if (ends) ids[1] = read_printed_pid(*ends);
        if (killed) (void)quelby::testing::signal_own_child(ids[1], SIGKILL);
        if (ends && (killed || ends->wait()) && !wait_until([&] {
              const auto now = state_and_parent(ids[1]);
              return now && now->first == 'Z';
            }))
          ids[1] = 0;
      }
    }
    [[maybe_unused]] auto written = ::write(told[1], ids, sizeof ids);
    for (;;) ::pause();
  }
  ::close(told[1]);
  pid_t ids[3] = {0, 0, 0};
  const bool got = holder > 0 && ::read(told[0], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids);
  ::close(told[0]);
  if (!got || ids[0] <= 0 || ids[1] <= 0 || ids[2] <= 0) {
    (void)quelby::testing::signal_own_child(holder, SIGKILL);
    if (ids[0] == -2 || ids[0] == -3) return std::nullopt;
    return "the holder could not start its job (" + std::to_string(ids[0]) + " " + std::to_string(ids[1]) + " " +
           std::to_string(ids[2]) + ")";
  }
  // Held while it is the holder's child, so the stop reaches that very keeper.
  if (!quelby::testing::SignalledProcess::child_of(ids[0], holder).signal(SIGSTOP)) return "the keeper could not be stopped";
  (void)quelby::testing::signal_own_child(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The keeper that ended came here with the holder's other children: reaped, its id is free.
  if (!reaped_once_ended(ids[1])) return "the keeper that ended by itself did not come here";
  int newcomer_told[2];
  if (::pipe2(newcomer_told, O_CLOEXEC) != 0) return "no pipe";
  // A newcomer within the keeper's own clock tick would have its start: it comes a tick later.
  if (!quelby::testing::next_id_is(ids[1])) return std::nullopt;
  const pid_t newcomer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (newcomer == 0) {
    const pid_t below = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (below == 0) {
      for (;;) ::pause();
    }
    [[maybe_unused]] auto written = ::write(newcomer_told[1], &below, sizeof below);
    for (;;) ::pause();
  }
  ::close(newcomer_told[1]);
  pid_t below = -1;
  const bool heard = ::read(newcomer_told[0], &below, sizeof below) == static_cast<ssize_t>(sizeof below);
  ::close(newcomer_told[0]);
  if (newcomer != ids[1]) return "no process could take the id";
  if (!heard || below <= 0) return "the newcomer started nothing";
  ::kill(ids[2], SIGCONT);
  // The leader waits for the stopped keeper as long as its bound, then judges the job and ends.
  if (!reaped_once_ended(ids[2])) return "the job's leader did not end";
  const bool newcomer_runs = runs_by_own_id(newcomer);
  const bool below_runs = runs_by_own_id(below);
  if (newcomer_runs && below_runs) return "held";
  return std::string("the dying leader took the newcomer at the ended keeper's id for it: ") +
         (newcomer_runs ? "" : "the newcomer was ended; ") + (below_runs ? "" : "what ran below it was ended");
}

// Both ways a keeper ends: by itself (its word that it ended came on the line after its first) and
// killed (it never said it ended, so the leader still names it, and its first word was taken while
// the leader had not looked for it yet). Before, a killed keeper's newcomer was found among the
// holder's children and ended with what ran below it.
TEST_F(ProcessTest, ADyingLeaderTakesNoNewcomerAtTheIdOfAKeeperThatEndedByItselfOrWasKilled) {
  if (!quelby::testing::machine_can(quelby::testing::refuse_pidfd_open_with_eperm))
    GTEST_SKIP() << "no filter of system calls could be set here";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "ended by itself");
    quelby::testing::NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; }, [killed] {
      return a_dying_leader_takes_no_newcomer_at_the_id_of_a_keeper_that_ended(killed);
    });
    const std::string said = inside.line();
    if (said.empty() && inside.could_not())
      GTEST_SKIP() << "no PID namespace with a /proc of its own, no control group for jobs or no filter of system calls here";
    if (said == "no process could take the id") GTEST_SKIP() << said;
    EXPECT_EQ(said, "held");
  }
}

// As the first process of a PID namespace with a /proc of its own (where the namespace's next id can
// be set), where no pidfd may be opened: a job's program whose keeper is killed comes here; at a
// later clock tick than its start it is killed and reaped, and a newcomer takes its id. The program's
// Process, which no pidfd holds, must take the newcomer for none, whether it is waited for first
// (`wait_first`: its end could not be learnt) or signalled first (the kill reaches nothing). What the
// newcomer went through and what the wait answered; none where the machine gives no such namespace.
std::optional<std::string> a_programs_process_after_a_newcomer_took_its_id(bool wait_first) {
  if (!quelby::testing::mount_a_proc_of_its_own() || !quelby::testing::refuse_pidfd_open_with_eperm())
    return std::nullopt;
  // Left to the namespace's end: what they would do as they go is not what is judged.
  auto* job = new Job();
  auto* program = new OsResult<Process>(start_script(*job, "echo $$ $PPID; exec sleep 4304"));
  if (!*program) return "the program did not start: " + (*program).error().text();
  std::string line;
  for (char c = 0; ::read((*program)->stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  pid_t ids[2] = {-1, -1};
  std::istringstream(line) >> ids[0] >> ids[1];
  const pid_t own = ids[0];
  if (!quelby::testing::signal_own_child(ids[1], SIGKILL)) return "the keeper could not be killed";
  if (!wait_until([&] {
        const auto now = state_and_parent(own);
        return now && now->second == ::getpid();
      }))
    return "the program did not come here";
  // A newcomer within the program's own clock tick has its start: only a later one can be told.
  const auto start = process_start_ticks(own);
  if (!start || !wait_until([&] { return quelby::testing::boot_ticks_now() > *start + 1; })) return "no start of the program";
  if (!quelby::testing::signal_own_child(own, SIGKILL)) return "the program could not be killed";
  ::waitpid(own, nullptr, 0);
  const pid_t newcomer = quelby::testing::child_at_id(own);
  if (newcomer <= 0) return "no process could take the id";
  std::string waited;
  const auto wait = [&] {
    const auto ended = (*program)->try_wait();
    waited = !ended ? (ended.error().text().find("could not be learnt") != std::string::npos ? "its end could not be learnt"
                                                                                              : ended.error().text())
             : *ended ? "an end"
                      : "runs";
  };
  if (wait_first) wait();
  (void)(*program)->kill(SIGKILL);
  // A newcomer the kill reached is dying and takes no stop: it turns a zombie; one it missed stops.
  (void)quelby::testing::signal_own_child(newcomer, SIGSTOP);
  std::string fate = "neither stopped nor ended";
  (void)wait_until([&] {
    const auto now = state_and_parent(newcomer);
    if (now && now->first == 'T') fate = "lives";
    if (now && now->first == 'Z') fate = "killed";
    return now && (now->first == 'T' || now->first == 'Z');
  });
  if (!wait_first) wait();
  (void)quelby::testing::signal_own_child(newcomer, SIGKILL);
  ::waitpid(newcomer, nullptr, 0);
  return "newcomer: " + fate + ", wait: " + waited;
}

// Before, its end was judged by its id alone: waited for, it was told as running while the newcomer
// ran, and its kill reached the newcomer.
TEST_F(ProcessTest, AJobsProgramNoPidfdHoldsTakesNoNewcomerAtItsIdForItselfOnceItsKeeperIsGone) {
  if (!quelby::testing::machine_can(quelby::testing::refuse_pidfd_open_with_eperm))
    GTEST_SKIP() << "no filter of system calls could be set here";
  for (const bool wait_first : {true, false}) {
    SCOPED_TRACE(wait_first ? "waited for first" : "signalled first");
    quelby::testing::NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                                              [wait_first] { return a_programs_process_after_a_newcomer_took_its_id(wait_first); });
    const std::string said = inside.line();
    if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own here";
    if (said == "no process could take the id") GTEST_SKIP() << said;
    EXPECT_EQ(said, "newcomer: lives, wait: its end could not be learnt");
  }
}

// The path a system call of traced process `pid` (this namespace's id for it) names at `address`;
// empty where it cannot be read.
std::string path_named_by_traced(pid_t pid, unsigned long long address) {
  const int memory = ::open((quelby::testing::proc_folder_of_own(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return {};
  char text[256] = {};
  const ssize_t got = ::pread(memory, text, sizeof text - 1, static_cast<off_t>(address));
  ::close(memory);
  return got > 0 ? std::string(text, ::strnlen(text, static_cast<std::size_t>(got))) : std::string();
}

// The path the system call at which traced `pid` stopped names, if it reads a file of /proc by name.
std::string proc_path_of_stopped_call(pid_t pid) {
  __ptrace_syscall_info info{};
  if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY) return {};
  const auto nr = static_cast<long>(info.entry.nr);
  unsigned long long address = 0;
  if (nr == SYS_openat || nr == SYS_readlinkat) address = info.entry.args[1];
#ifdef SYS_open
  if (nr == SYS_open) address = info.entry.args[0];
#endif
#ifdef SYS_readlink
  if (nr == SYS_readlink) address = info.entry.args[0];
#endif
  return address != 0 ? path_named_by_traced(pid, address) : std::string();
}

// As the first process of a PID namespace, where no pidfd may be opened, under a /proc of that
// namespace's own (`own_proc`) or under the machine's, which shows every process by the machine's id
// (as in a container started without a /proc of its own): a holder whose job lost its keeper (its
// program and an orphan it left are the holder's to end) is killed outright with its job's leader
// traced here. Once the dying leader has judged the orphan (it read the orphan's limits or program
// after its stat), and before it reads the orphan's stat again, the orphan is killed and reaped here
// and a newcomer is put at its id. The leader must end the program it judged and leave the newcomer,
// which it never judged. What befell both; none where the machine gives no such namespace.
std::optional<std::string> a_dying_leader_and_a_newcomer_at_the_id_it_judged(bool own_proc) {
  if ((own_proc && !quelby::testing::mount_a_proc_of_its_own()) || !quelby::testing::refuse_pidfd_open_with_eperm())
    return std::nullopt;
  std::string said;
  const int failed = with_a_holder_whose_keeper_was_lost("", [&](ForkedHolder& held) {
    const pid_t orphan = held.ids[0];
    const pid_t program = held.ids[1];
    const pid_t leader = held.ids[3];
    int status = 0;
    // The orphan as the leader reads it: by the id /proc shows it by.
    const std::string of_the_orphan = quelby::testing::proc_folder_of_own(orphan) + "/";
    if (of_the_orphan == "/proc/0/") return 26;
    if (::ptrace(PTRACE_SEIZE, leader, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return 20;
    if (::ptrace(PTRACE_INTERRUPT, leader, nullptr, nullptr) != 0 || ::waitpid(leader, &status, __WALL) != leader)
      return 21;
    held.kill_outright();
    bool judged = false;
    pid_t newcomer = 0;
    for (int passed = 0;;) {
      if (::ptrace(PTRACE_SYSCALL, leader, nullptr, passed) != 0) return 22;
      if (::waitpid(leader, &status, __WALL) != leader) return 23;
      if (WIFEXITED(status) || WIFSIGNALED(status)) break;
      passed = 0;
      if (!WIFSTOPPED(status)) continue;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        // A signal on its way to the leader goes on to it; the stops of tracing itself do not.
        if ((status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP) passed = WSTOPSIG(status);
        continue;
      }
      const std::string path = proc_path_of_stopped_call(leader);
      if (newcomer != 0 || !path.starts_with(of_the_orphan)) continue;
      // Judged by its limits or its program; a read of its status (its ids, under the machine's
      // /proc) is no judgement, and may come before the first read of its stat.
      if (path == of_the_orphan + "limits" || path == of_the_orphan + "exe" || path == of_the_orphan + "cmdline") {
        judged = true;
        continue;
      }
      if (path != of_the_orphan + "stat") continue;
      if (!judged) continue;
      // The orphan is the program's child until the program the leader killed first has ended: then
      // it comes here.
      if (!wait_until([&] {
            const auto now = state_and_parent(orphan);
            return now && now->second == ::getpid();
          }) ||
          !quelby::testing::signal_own_child(orphan, SIGKILL))
        return 24;
      ::waitpid(orphan, nullptr, 0);
      // Under the machine's /proc the leader reads the orphan by the machine's id and kills it by this
      // namespace's: a newcomer it could take for the orphan has both.
      newcomer = own_proc ? quelby::testing::child_at_id(orphan)
                          : quelby::testing::child_at_ids(orphan, std::atoi(of_the_orphan.c_str() + 6));
      if (newcomer <= 0) {
        said = "no process could take the id";
        (void)::ptrace(PTRACE_DETACH, leader, nullptr, nullptr);
        return 0;
      }
    }
    if (newcomer == 0) return 25;
    const auto now = state_and_parent(newcomer);
    said = std::string("newcomer: ") + (now && now->first != 'Z' ? "lives" : "killed");
    said += wait_until([&] { return !held.process(1).runs(); }) ? ", program: killed" : ", program: runs on";
    (void)quelby::testing::signal_own_child(newcomer, SIGKILL);
    ::waitpid(newcomer, nullptr, 0);
    return 0;
  });
  return failed == 0 ? said : "step " + std::to_string(failed);
}

// Before, the dying leader killed by the id it judged with nothing read again: a newcomer that took
// the id between the judgement and the kill was killed in the left one's stead.
TEST_F(ProcessTest, ADyingLeaderKillsWhatItJudgedLeftAndNoNewcomerAtItsIdWhereNoPidfdMayBeOpened) {
  if (!quelby::testing::machine_can(quelby::testing::refuse_pidfd_open_with_eperm))
    GTEST_SKIP() << "no filter of system calls could be set here";
  quelby::testing::NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                                            [] { return a_dying_leader_and_a_newcomer_at_the_id_it_judged(true); });
  const std::string said = inside.line();
  if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own here";
  if (said == "no process could take the id") GTEST_SKIP() << said;
  EXPECT_EQ(said, "newcomer: lives, program: killed");
}

// The same under the machine's /proc: the leader knows the orphan by the id that /proc shows, and
// kills it by the id this namespace has for it, so the newcomer takes both. Before, the newcomer had
// only this namespace's id, a process /proc showed under another, which no reading of the leader
// reached: the case could not be had, and a kill with no start read again passed unseen.
TEST_F(ProcessTest, ADyingLeaderUnderTheMachinesProcKillsWhatItJudgedLeftAndNoNewcomerAtItsIdWhereNoPidfdMayBeOpened) {
  if (!quelby::testing::machine_can(quelby::testing::refuse_pidfd_open_with_eperm))
    GTEST_SKIP() << "no filter of system calls could be set here";
  if (proc_table_view().depth > 1) GTEST_SKIP() << "this process runs under an outer namespace's /proc already";
  quelby::testing::NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID) == 0; },
                                            [] { return a_dying_leader_and_a_newcomer_at_the_id_it_judged(false); });
  const std::string said = inside.line();
  if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace here";
  if (said == "no process could take the id") GTEST_SKIP() << said;
  EXPECT_EQ(said, "newcomer: lives, program: killed");
}

// Under a /proc of a PID namespace below this process, where no pidfd may be opened: a job's keeper
// cannot read its own start, and the job's leader, which holds such a keeper by its id and that
// start, could never find it, nor end what runs below it once the holder died. The start is refused,
// saying why, and the program never runs (it would leave `ran`). Before, the program was started
// below a keeper nothing could find (31). The program lasts only as long as its input is open: a
// program started all the same, which neither its job nor its id may end here, ends with this child
// (before, such a start held the test for good, and outlived it). Its code says what is not there
// to be had, never a missing file: callers that keep the code alone told the owner the program was
// not found (34). 0 when it holds; 77 and 78 where
// the machine gives no such /proc.
int a_job_whose_keeper_cannot_read_its_own_start_starts_nothing(const std::filesystem::path& ran) {
  const pid_t below = quelby::testing::under_a_proc_of_a_namespace_below();
  if (below == 0) return 77;
  const quelby::testing::EndsTheNamespaceBelow ends_the_namespace{below};
  if (below < 0) return 78;
  Job job;
  auto program = start_script(job, "echo > '" + ran.string() + "'; exec cat > /dev/null");
  if (program) {
    ::close(program->take_stdin_pipe());
    (void)job.terminate();
    (void)program->wait();
    return 31;
  }
  if (program.error().text().find("could not read its own start") == std::string::npos) return 32;
  // A caller that keeps the code alone (a service's start) must not tell the owner its program is missing.
  const auto code = program.error().code;
  if (code == win_error::file_not_found || code == win_error::path_not_found) return 34;
  return std::filesystem::exists(ran) ? 33 : 0;
}

TEST_F(ProcessTest, AJobWhoseKeeperCannotReadItsOwnStartWhereNoPidfdMayBeOpenedStartsNothingAndSaysWhy) {
  if (!quelby::testing::machine_can(quelby::testing::refuse_pidfd_open_with_eperm))
    GTEST_SKIP() << "no filter of system calls could be set here";
  const auto ran = root() / "ran";
  // A start that goes ahead may never answer (its keeper's program holds it): the program's trace
  // ends the wait at once, and a start that answers nothing ends it at the bound.
  const int said = quelby::testing::run_in_forked_child_until(
      quelby::testing::refuse_pidfd_open_with_eperm,
      [&] { return a_job_whose_keeper_cannot_read_its_own_start_starts_nothing(ran); },
      [&] { return std::filesystem::exists(ran); });
  if (said == quelby::testing::child_did_not_end)
    FAIL() << (std::filesystem::exists(ran)
                   ? "the program ran below a keeper that cannot read its own start, and its start had not answered"
                   : "the start below a keeper that cannot read its own start answered nothing within the bound");
  if (said == 77) GTEST_SKIP() << "no PID and mount namespace with a /proc of its own can be made here";
  if (said == 78) GTEST_SKIP() << "/proc/self still reads under a /proc of a namespace below this process";
  EXPECT_EQ(said, 0);
}

// In a child that may not open a pidfd: a running job's program is signalled while this process has
// no descriptor left, so /proc cannot tell whether its id still shows it. The kill then either says
// it could not be done, and the program runs, or the program ends: 0. 1: the kill answered success
// and the program ran on; 2: its answer of failure named no cause; others: the setup failed.
int a_kill_that_proc_cannot_judge_is_no_success() {
  Job job;
  auto program = start_script(job, "echo ready; exec sleep 4311");
  if (!program) return 10;
  std::string line;
  for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  if (line != "ready") return 11;
  // Every descriptor below the limit is taken: no file may be opened until it is put back.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;
  const int lowest_free = ::dup(0);
  if (lowest_free < 0) return 13;
  ::close(lowest_free);
  const rlimit none_left{static_cast<rlim_t>(lowest_free), limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &none_left) != 0) return 14;
  const auto killed = program->kill(SIGKILL);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 15;
  const auto ended = [&] {
    const auto status = program->try_wait();
    return !status || status->has_value();
  };
  if (killed) return wait_until(ended) ? 0 : 1;
  if (killed.error().code != win_error::too_many_open_files ||
      killed.error().text().find("could not be told") == std::string::npos)
    return 2;
  const auto runs = program->try_wait();
  if (!runs || runs->has_value()) return 16;
  if (!program->kill(SIGKILL) || !wait_until(ended)) return 17;
  return 0;
}

// Before, the kill of a program no pidfd holds answered success without signalling it whenever
// /proc could not tell (no descriptor left, a walk of an outer /proc past its deadline, a table that
// hides it), and the program ran on.
TEST_F(ProcessTest, AKillOfAJobsProgramNoPidfdHoldsThatProcCannotJudgeIsNoSuccess) {
  if (!quelby::testing::machine_can(quelby::testing::refuse_pidfd_open_with_eperm))
    GTEST_SKIP() << "no filter of system calls could be set here";
  EXPECT_EQ(quelby::testing::run_in_forked_child(quelby::testing::refuse_pidfd_open_with_eperm,
                                                 a_kill_that_proc_cannot_judge_is_no_success),
            0);
}

// A holder with no room for marks, as above, whose job's control group a process of the account
// joined (it wrote itself in, and joined the job's process group): the holder is killed outright
// with the keeper stopped; the job's program and its keeper end, the joiner, no member, runs on.
TEST_F(ProcessTest, AHolderWithNoRoomForMarksKilledOutrightLeavesAProcessThatJoinedTheJobsControlGroup) {
  EXPECT_EQ(in_a_holder_with_no_room_for_marks([] {
    ForkedHolder held("echo $$ $PPID; exec sleep 4280", 2, [](Process&) { return true; });
    if (!held.ready()) return 10;
    const auto procs = jobs_control_group_procs(held.ids[0]);
    if (!procs) return 15;
    GroupJoiner joiner(held.ids[2], std::nullopt, procs);
    if (joiner.pid <= 0) return 16;
    const auto& keeper = held.process(1);
    if (!keeper.signal(SIGSTOP)) return 11;
    held.kill_outright();
    if (!wait_until([&] { return !held.process(2).runs(); })) return 14;
    if (!wait_until([&] { return !held.process(0).runs() && !held.process(1).runs(); })) {
      (void)keeper.signal(SIGKILL);
      return 12;
    }
    return joiner.runs() ? 0 : 17;
  }),
            0);
}

// A job's program whose first thread ended while another runs on: /proc shows it as a zombie. The
// holder is killed outright with the job's keeper stopped; the program is to end all the same, with
// a mark to know it by and without one. Shows a fault: the dying leader's walks take a process shown
// as a zombie for ended, so the program runs on after the leader and its keeper are gone (14).
int a_holder_killed_outright_ends_a_program_whose_first_thread_ended() {
  const std::string program_text =
      "import threading, time, ctypes; threading.Thread(target=time.sleep, args=(4282,)).start(); "
      "ctypes.CDLL(None).pthread_exit(None)";
  ForkedHolder held("echo $$ $PPID; exec /usr/bin/python3 -c '" + program_text + "'", 2,
                    [](Process&) { return true; });
  if (!held.ready()) return 10;
  const pid_t program = held.ids[0];
  const pid_t keeper = held.ids[1];
  if (!wait_until([&] { return quelby::testing::runs_without_its_first_thread(program); })) return 11;
  if (!held.process(1).signal(SIGSTOP)) return 12;
  held.kill_outright();
  if (!wait_until([&] { return !held.process(2).runs() && !held.process(1).runs(); })) return 13;
  const bool ended = wait_until([&] { return !quelby::testing::runs_a_thread(program); });
  (void)held.process(0).signal(SIGKILL);
  return ended ? 0 : 14;
}

TEST_F(ProcessTest, AHolderKilledOutrightEndsAProgramWhoseFirstThreadEnded) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 to end a first thread";
  {
    SCOPED_TRACE("with marks");
    EXPECT_EQ(a_holder_killed_outright_ends_a_program_whose_first_thread_ended(), 0);
  }
  SCOPED_TRACE("with no room for marks");
  const int without_marks = in_a_holder_with_no_room_for_marks(a_holder_killed_outright_ends_a_program_whose_first_thread_ended);
  if (without_marks == 41) GTEST_SKIP() << "jobs get no control group here";
  EXPECT_EQ(without_marks, 0);
}

// A job's program whose first thread ended while another runs on (/proc shows it as a zombie), with
// a child it started before: the job counts the program among its members, and its end ends both.
// Shows a fault where the job has no control group: the walk of the job's members takes a process
// shown as a zombie for ended, so the program is no member (13), and where the job's end goes by
// its members it leaves the program running too (16).
int a_job_ends_its_program_whose_first_thread_ended() {
  Job job;
  auto shell = start_script(job, "sleep 4284 & echo $!; exec /usr/bin/python3 -c 'import threading, time, ctypes; "
                                 "threading.Thread(target=time.sleep, args=(4285,)).start(); "
                                 "ctypes.CDLL(None).pthread_exit(None)'");
  if (!shell) return 10;
  const pid_t sleeper = read_printed_pid(*shell);
  const pid_t program = shell->pid();
  const auto ends_the_sleeper = quelby::testing::KillsAtExit::told(sleeper, "sleep", "4284");
  // Its first thread gone, the program reads as ended to the test's own helpers too: killed by its id,
  // which stays its own while the shell (this test's child) is not reaped.
  struct EndsTheProgram {
    pid_t pid;
    ~EndsTheProgram() { quelby::testing::signal_own_child(pid, SIGKILL); }
  } ends_the_program{program};
  if (sleeper <= 0 || !wait_until([&] { return quelby::testing::runs_without_its_first_thread(program); })) return 11;
  const bool listed = contains(job.members(), program);
  if (!job.terminate()) return 12;
  const bool runs_on = quelby::testing::runs_a_thread(program);
  if (!listed) return runs_on ? 16 : 13;
  if (runs_on) return 14;
  if (ends_the_sleeper.runs()) return 15;
  return 0;
}

TEST_F(ProcessTest, AJobEndsItsProgramWhoseFirstThreadEnded) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 to end a first thread";
  expect_here_and_without_a_control_group(a_job_ends_its_program_whose_first_thread_ended);
}

TEST_F(ProcessTest, AHolderKilledOutrightEndsWhatAKilledKeeperHandedOnWhateverItsProgramWroteToTheHolder) {
  expect_here_and_without_a_control_group(
      a_holder_killed_outright_ends_what_a_lost_keeper_handed_on_whatever_the_program_told);
}

// A program of a job that runs jobs of its own: this test program again, which starts a sleeper in
// a job that lets it run on, writes the sleeper's pid into the file the variable names and ends.
constexpr const char* nested_holder_variable = "QUELBY_NESTED_HOLDER_PID_FILE";

int run_as_nested_holder(const char* pid_file) {
  Job own(/*kill_on_close=*/false);
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"4281"};
  options.stdout_target = StdioTarget::null_device();
  options.job = &own;
  auto sleeper = start_process(options);
  if (!sleeper) return 1;
  std::ofstream(pid_file) << sleeper->pid() << "\n";
  return 0;
}

// A job whose program ran a job of its own and left its sleeper there, after which this holder made
// more jobs, and the keepers above the sleeper were killed (as a process of the job may kill them):
// the sleeper is still the first job's, no later job's, and ends with the first job, which leaves
// a process that only joined its group alone. 0 when it holds.
int a_nested_jobs_orphan_stays_the_enclosing_jobs(const std::filesystem::path& folder) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 10;
  self[length] = '\0';
  if (::access(self, X_OK) != 0) return 77;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto pid_file = folder / ("sleeper-" + std::to_string(::getpid()));
  Job first;
  ProcessOptions options;
  options.program = self;
  options.args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  options.env_set = {{nested_holder_variable, pid_file.string()}};
  options.stdout_target = StdioTarget::null_device();
  options.stderr_target = StdioTarget::null_device();
  options.job = &first;
  auto holder = start_process(options);
  if (!holder) return 11;
  auto ended = holder->wait();
  if (!ended || !ended->success()) return 12;
  const pid_t sleeper = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
  if (sleeper <= 0) return 13;
  const auto ends_the_sleeper = quelby::testing::KillsAtExit::told(sleeper, "sleep", "4281");
  GroupJoiner joiner(*first.group());
  if (joiner.pid <= 0) return 14;
  // Jobs made since, each with a process of its own.
  Job second;
  Job third;
  auto second_program = start_script(second, "exec sleep 4282");
  auto third_program = start_script(third, "exec sleep 4283");
  if (!second_program || !third_program) return 15;
  // The sleeper's keeper (of the inner job), then the keeper above it (of the first job's program).
  for (int keeper = 0; keeper < 2; ++keeper) {
    const pid_t above = parent_of(sleeper);
    if (above <= 1 || above == ::getpid()) return 16;
    // Held, then found still the sleeper's parent: the keeper itself, whatever takes its number.
    if (!quelby::testing::signal_if_still(
            above, [&](const HeldProcess& held) { return parent_of(sleeper) == held.shown(); }, SIGKILL))
      return 17;
    if (!wait_until([&] { return parent_of(sleeper) != above; })) return 18;
  }
  if (!ends_the_sleeper.runs()) return 19;
  if (!contains(first.members(), sleeper)) return 20;
  if (contains(second.members(), sleeper) || contains(third.members(), sleeper)) return 21;
  if (!first.terminate()) return 22;
  if (!wait_until([&] { return !ends_the_sleeper.runs(); })) return 23;
  if (!joiner.runs()) return 24;
  if (!runs_by_own_id(second_program->pid()) || !runs_by_own_id(third_program->pid())) return 25;
  return 0;
}

TEST_F(ProcessTest, TheOrphanOfAJobRunByAJobsProgramStaysThatJobsWhateverJobsTheHolderMadeSince) {
  if (const char* pid_file = std::getenv(nested_holder_variable); pid_file != nullptr) {
    ASSERT_EQ(run_as_nested_holder(pid_file), 0);
    return;
  }
  const FolderForEveryone notes("nested-holder");
  const auto& folder = notes.path;
  {
    SCOPED_TRACE(jobs_get_a_control_group() ? "with a control group" : "without a control group");
    EXPECT_EQ(a_nested_jobs_orphan_stays_the_enclosing_jobs(folder), 0);
  }
  if (::geteuid() != 0) return;
  const int as_account = quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] {
    if (jobs_get_a_control_group()) return 30;
    return a_nested_jobs_orphan_stays_the_enclosing_jobs(folder);
  });
  if (as_account == 77) GTEST_SKIP() << "the other account may not run this test program";
  EXPECT_EQ(as_account, 0) << "as another account";
}

// The processes of this PID namespace still running, this one apart.
std::vector<pid_t> others_running() {
  std::vector<pid_t> others;
  auto list = list_processes();
  if (!list) return others;
  for (const auto& entry : *list) {
    if (entry.pid != this_process_id_as_proc_shows_it() && process_alive(entry.pid)) others.push_back(entry.pid);
  }
  return others;
}

constexpr const char* job_rounds_inner_variable = "QUELBY_JOB_ROUNDS_INNER";

// Rounds of the job scenarios above, here and as an account without a control group; 0 when each
// held. Nothing they start may be left once they are done.
int rounds_of_the_job_scenarios() {
  for (int round = 0; round < 4; ++round) {
    for (const std::string& script : escapes) {
      for (bool close : {false, true}) {
        if (int failed = orphan_of_a_quick_member_stays_in_the_job(close, script); failed != 0) return failed;
        if (::geteuid() != 0) continue;
        const int as_account = quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] {
          return jobs_get_a_control_group() ? 0 : orphan_of_a_quick_member_stays_in_the_job(close, script);
        });
        if (as_account != 0) return 100 + as_account;
      }
    }
    if (int failed = a_process_that_joins_the_group_is_no_member(); failed != 0) return 200 + failed;
  }
  return 0;
}

// In a PID namespace of its own, where every process the scenarios start is in sight and nothing of
// another test is: once rounds of them are done (orphans, escapes by session and double fork, a
// member that killed its keeper, a process that joined a job's group), nothing is left running.
TEST_F(ProcessTest, RoundsOfJobsThatEndTheirOrphansLeaveNoProcessBehind) {
  if (std::getenv(job_rounds_inner_variable) != nullptr) {
    std::printf("inside the namespace\n");
    ASSERT_TRUE(others_running().empty()) << ::testing::PrintToString(others_running());
    EXPECT_EQ(rounds_of_the_job_scenarios(), 0);
    EXPECT_TRUE(wait_until([] { return others_running().empty(); })) << ::testing::PrintToString(others_running());
    return;
  }
  run_in_own_pid_namespace("ProcessTest.RoundsOfJobsThatEndTheirOrphansLeaveNoProcessBehind", job_rounds_inner_variable,
                           root() / "inner.log");
}

// The folder of a process's control group in the unified hierarchy; empty when there is none.
// The unified control group of the process this namespace's calls name `own` (0: this one).
std::string unified_cgroup_of(pid_t own = 0) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string point;
  for (std::string line; point.empty() && std::getline(mounts, line);) {
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream fields(line);
    for (int i = 0; i < 5 && fields >> point; ++i) {
    }
  }
  std::ifstream groups((own == 0 ? std::string("/proc/self") : quelby::testing::proc_folder_of_own(own)) + "/cgroup");
  for (std::string line; !point.empty() && std::getline(groups, line);) {
    if (line.starts_with("0::/")) return point + (line == "0::/" ? std::string() : line.substr(3));
  }
  return {};
}

std::string own_unified_cgroup() { return unified_cgroup_of(); }

// The start of the names of this process's job groups: its PID namespace, then the holder's pid.
std::string job_group_prefix() {
  struct stat namespace_stat {};
  if (::stat("/proc/self/ns/pid", &namespace_stat) != 0) return "quelby-job-0-";
  return "quelby-job-" + std::to_string(namespace_stat.st_ino) + "-";
}

// Whether this process may make control groups below its own, `own`.
bool may_make_control_groups(const std::string& own) {
  return !own.empty() && ::access((own + "/cgroup.procs").c_str(), W_OK) == 0;
}

// The start of the names of this process's job groups below its own control group `own`.
std::string own_job_group_stem(const std::string& own) {
  // The holder's pid and its start, as a holder names its groups.
  const auto self = this_process_as_proc_shows_it();
  return own + "/" + job_group_prefix() + std::to_string(::getpid()) + "-" +
         std::to_string(self ? self->start_ticks : 0) + "-";
}

// The control group a process of `job` is put in (the process is ended again); empty, with a
// failure, when it does not start.
std::string group_of_a_process_in(Job& job) {
  auto child = start_process(quiet_job_child_options(ChildCommands().hang(), job));
  EXPECT_TRUE(child) << (child ? std::string() : child.error().text());
  if (!child) return {};
  std::string group = unified_cgroup_of(child->pid());
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->wait());
  return group;
}

// Gives back the names take_group_names_after took.
void give_back_group_names(const std::vector<std::string>& taken) {
  for (const auto& folder : taken) {
    ::rmdir((folder + "/in-use").c_str());
    ::rmdir(folder.c_str());
  }
}

// Takes the `count` job group names after the number of `group` (named from `stem`), as groups an
// earlier process with the same pid left behind would, still holding something (a group below
// each, as its programs running on would), so that no sweep can take them. Where one cannot be
// taken, it fails the test and gives back those it took.
std::vector<std::string> take_group_names_after(const std::string& stem, const std::string& group, unsigned count) {
  const unsigned number = static_cast<unsigned>(std::stoul(group.substr(stem.size())));
  std::vector<std::string> taken;
  for (unsigned next = number + 1; next <= number + count; ++next) {
    const std::string folder = stem + std::to_string(next);
    if (::mkdir(folder.c_str(), 0755) != 0) {
      ADD_FAILURE() << folder << ": " << std::strerror(errno);
      give_back_group_names(taken);
      return {};
    }
    taken.push_back(folder);
    if (::mkdir((folder + "/in-use").c_str(), 0755) != 0) {
      ADD_FAILURE() << folder << "/in-use: " << std::strerror(errno);
      give_back_group_names(taken);
      return {};
    }
  }
  return taken;
}

// A job started inside another job has its control group below that job's. When both holders were
// killed outright, the groups they leave are removed by the next job, the lower one first: a group
// with a group below it cannot go, and such leftovers would pile up and slow every later job.
TEST_F(ProcessTest, TheGroupsOfJobsKilledInsideKilledJobsAreRemovedByTheNextJob) {
  const std::string own = own_unified_cgroup();
  if (own.empty() || ::access((own + "/cgroup.procs").c_str(), W_OK) != 0)
    GTEST_SKIP() << "this process may make no control group here";
  const pid_t gone = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string name = job_group_prefix() + std::to_string(gone) + "-";
  const std::string outer = own + "/" + name + "0";
  const std::string inner = outer + "/" + name + "1";
  const std::string deepest = inner + "/" + name + "2";
  if (::mkdir(outer.c_str(), 0755) != 0) GTEST_SKIP() << "no control group may be made here: " << std::strerror(errno);
  ASSERT_TRUE(make_group_chain({outer, inner, deepest}));
  // A live holder's group below stays, and so does the one above it.
  const std::string kept_outer = own + "/" + name + "3";
  const std::string kept_inner = kept_outer + "/" + job_group_prefix() + std::to_string(::getppid()) + "-77";
  ASSERT_TRUE(make_group_chain({kept_outer, kept_inner}));

  Job job;
  ProcessOptions options = child_options(ChildCommands().exit(0));
  options.job = &job;
  auto child = start_process(options);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_TRUE(child->wait());
  EXPECT_FALSE(std::filesystem::exists(outer));
  EXPECT_TRUE(std::filesystem::exists(kept_inner));
  ::rmdir(kept_inner.c_str());
  ::rmdir(kept_outer.c_str());
  ::rmdir(deepest.c_str());
  ::rmdir(inner.c_str());
  ::rmdir(outer.c_str());
}

// The number of a PID namespace no process of this machine is in: the kernel gives the lowest
// free number, so the top of the range is reached only with some 268 million namespaces at once.
constexpr unsigned long long a_gone_pid_namespace = 0xFFFFFFFEull;

// A PID namespace lives while its holders may; once none is left in it, its holders are surely
// gone. The empty groups they left (one nested in another) go at the next openings of jobs, from
// the machine's first namespace, which sees every other. A group that still holds a process,
// another account's, one of a namespace that lives and every folder not named as a job's stay.
TEST_F(ProcessTest, TheEmptyGroupsOfHoldersInAPidNamespaceThatIsGoneAreRemovedAndNoOther) {
  const std::string own = own_unified_cgroup();
  if (!may_make_control_groups(own)) GTEST_SKIP() << "this process may make no control group here";
  struct stat namespace_stat {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &namespace_stat), 0);
  if (namespace_stat.st_ino != 0xEFFFFFFCull)
    GTEST_SKIP() << "only from the machine's first PID namespace is every other in sight";
  quelby::testing::NamespacedProcess living([] { return ::unshare(CLONE_NEWPID) == 0; },
                                            []() -> std::optional<std::string> {
                                              struct stat inside {};
                                              if (::stat("/proc/self/ns/pid", &inside) != 0) return std::nullopt;
                                              return std::to_string(inside.st_ino);
                                            });
  if (living.line().empty() && living.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
  ASSERT_FALSE(living.line().empty());
  const std::string gone_prefix = own + "/quelby-job-" + std::to_string(a_gone_pid_namespace) + "-";
  const std::vector<std::string> abandoned = {gone_prefix + "2-0", gone_prefix + "2-1", gone_prefix + "1-0"};
  const std::string nested = gone_prefix + "2-1/quelby-job-" + std::to_string(a_gone_pid_namespace) + "-3-0";
  const std::string holding = gone_prefix + "2-2";
  const std::string another_accounts = gone_prefix + "2-3";
  // Numbered past what its first process makes: the number may be an earlier namespace's again.
  const std::string living_holders = own + "/quelby-job-" + living.line() + "-1-900000";
  const std::string not_a_jobs = own + "/quelby-job-" + std::to_string(a_gone_pid_namespace) + "-other";
  // Whatever is left of them goes with the test, however it ends.
  struct GivenBack {
    std::vector<std::string> folders;
    ~GivenBack() {
      for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir(folder->c_str());
    }
  } made{abandoned};
  made.folders.insert(made.folders.end(), {nested, holding, another_accounts, living_holders, not_a_jobs});
  ASSERT_TRUE(make_group_chain({abandoned[0]}) && make_group_chain({abandoned[1], nested}) &&
              make_group_chain({abandoned[2]}));
  for (const auto& kept : {holding, another_accounts, living_holders, not_a_jobs})
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0) << kept << ": " << std::strerror(errno);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(another_accounts.c_str(), quelby::testing::other_account_uid, quelby::testing::other_account_uid), 0);
  }
  auto held = start_process(child_options(ChildCommands().hang()));
  ASSERT_TRUE(held) << held.error().text();
  const quelby::testing::KillsAtExit ends_the_held{*held};
  {
    std::ofstream procs(holding + "/cgroup.procs");
    procs << held->pid();
    procs.flush();
    ASSERT_TRUE(procs) << "no process could be put in " << holding;
  }

  const bool removed = quelby::testing::eventually([&] {
    Job job;
    auto started = start_process(quiet_job_child_options(ChildCommands().exit(0), job));
    if (!started || !started->wait()) return false;
    return std::ranges::none_of(abandoned, [](const std::string& folder) { return std::filesystem::exists(folder); });
  });
  EXPECT_TRUE(removed) << "the groups of holders in a gone PID namespace stayed";
  EXPECT_FALSE(std::filesystem::exists(nested));
  EXPECT_TRUE(std::filesystem::exists(holding)) << "a group still holding a process went";
  if (as_root) {
    EXPECT_TRUE(std::filesystem::exists(another_accounts)) << "another account's group went";
  }
  EXPECT_TRUE(std::filesystem::exists(living_holders)) << "the group of a holder in a living namespace went";
  EXPECT_TRUE(std::filesystem::exists(not_a_jobs));
  EXPECT_TRUE(held->kill());
  EXPECT_TRUE(held->wait());
  EXPECT_EQ(living.end(), 0);
}

// A job that lets its program run on leaves its group when it goes: the group still holds the
// program. Its holder lives on, so no other process takes the group; once the program has ended,
// the holder's own next job removes it.
TEST_F(ProcessTest, AGroupAJobLeftHoldingItsProgramIsRemovedByTheHoldersNextJobOnceEmpty) {
  const std::string own = own_unified_cgroup();
  if (!may_make_control_groups(own)) GTEST_SKIP() << "this process may make no control group here";
  std::string group;
  std::optional<Process> running;
  {
    Job job(/*kill_on_close=*/false);
    auto started = start_process(quiet_job_child_options(ChildCommands().hang(), job));
    ASSERT_TRUE(started) << started.error().text();
    running = std::move(*started);
    group = unified_cgroup_of(running->pid());
  }
  const quelby::testing::KillsAtExit ends_the_program{*running};
  if (group.empty() || group == own) GTEST_SKIP() << "jobs go without a control group here";
  ASSERT_TRUE(std::filesystem::exists(group));
  ASSERT_TRUE(running->kill());
  ASSERT_TRUE(running->wait());
  Job next;
  auto later = start_process(quiet_job_child_options(ChildCommands().exit(0), next));
  ASSERT_TRUE(later) << later.error().text();
  ASSERT_TRUE(later->wait());
  EXPECT_FALSE(std::filesystem::exists(group)) << "the group a job left stays while its holder lives";
  ::rmdir(group.c_str());
}

// Many empty groups left over at once (here named for this process, which none of its jobs holds)
// are not all removed by one opening of a job, which would cost it their number; the next
// openings take the rest.
TEST_F(ProcessTest, ManyLeftoverGroupsGoOverSeveralOpeningsOfJobs) {
  const std::string own = own_unified_cgroup();
  if (!may_make_control_groups(own)) GTEST_SKIP() << "this process may make no control group here";
  const std::string stem = own_job_group_stem(own);
  std::vector<std::string> left;
  for (int number = 0; number < 64; ++number) {
    left.push_back(stem + std::to_string(900000 + number));
    ASSERT_EQ(::mkdir(left.back().c_str(), 0755), 0) << left.back() << ": " << std::strerror(errno);
  }
  const auto still_there = [&] {
    return std::ranges::count_if(left, [](const std::string& folder) { return std::filesystem::exists(folder); });
  };
  const auto open_a_job = [&] {
    Job job;
    auto started = start_process(quiet_job_child_options(ChildCommands().exit(0), job));
    return started && started->wait();
  };
  ASSERT_TRUE(open_a_job());
  const auto after_one = still_there();
  EXPECT_GT(after_one, 0) << "one opening removed every leftover";
  EXPECT_LT(after_one, 64) << "the opening removed none";
  EXPECT_TRUE(quelby::testing::eventually([&] { return open_a_job() && still_there() == 0; }));
  for (const auto& folder : left) ::rmdir(folder.c_str());
}

constexpr const char* sweep_inner_variable = "QUELBY_JOB_SWEEP_INNER";

// A process in a PID namespace of its own cannot see the holders of this namespace's jobs. Its
// jobs' sweep for abandoned groups must leave a live job's group alone, even while the group is
// empty between two of its processes; and a job whose group was removed under it makes a new one.
TEST_F(ProcessTest, AJobsEmptyGroupOutlivesTheSweepOfAJobInAnotherPidNamespace) {
  if (std::getenv(sweep_inner_variable) != nullptr) {
    std::printf("inside the namespace\n");
    Job job;
    ProcessOptions options = quiet_job_child_options(ChildCommands().exit(0), job);
    auto child = start_process(options);
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(child->wait());
    return;
  }
  const std::string own = own_unified_cgroup();
  if (own.empty() || ::access((own + "/cgroup.procs").c_str(), W_OK) != 0)
    GTEST_SKIP() << "this process may make no control group here";
  Job job;
  ProcessOptions hanging = quiet_job_child_options(ChildCommands().hang(), job);
  auto first = start_process(hanging);
  ASSERT_TRUE(first) << first.error().text();
  // The job's group, read off its process; empty again once that process has ended.
  const std::string group = unified_cgroup_of(first->pid());
  ASSERT_TRUE(first->kill());
  ASSERT_TRUE(first->wait());
  if (group.empty() || group == own) GTEST_SKIP() << "jobs go without a control group here";
  ProcessOptions options = quiet_job_child_options(ChildCommands().exit(0), job);

  run_in_own_pid_namespace("ProcessTest.AJobsEmptyGroupOutlivesTheSweepOfAJobInAnotherPidNamespace",
                           sweep_inner_variable, root() / "inner.log");
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(std::filesystem::exists(group)) << "a job in another PID namespace removed this job's group";
  auto second = start_process(options);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(second->wait());

  // A group removed under the job (as an older sweep did) is made again for its next process.
  ASSERT_EQ(::rmdir(group.c_str()), 0) << std::strerror(errno);
  auto third = start_process(options);
  ASSERT_TRUE(third) << third.error().text();
  auto status = third->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// Processes started in a job at the same moment, just after its group was removed under it, all
// start, in the one group the job made again: a start that finds the group already made anew by
// another tries again there rather than failing as if its program were missing.
TEST_F(ProcessTest, ProcessesStartedAtOnceAfterTheJobsGroupWasRemovedAllStartInItsNewGroup) {
  const std::string own = own_unified_cgroup();
  if (!may_make_control_groups(own)) GTEST_SKIP() << "this process may make no control group here";
  Job job;
  ProcessOptions hanging = quiet_job_child_options(ChildCommands().hang(), job);
  std::string group = group_of_a_process_in(job);
  ASSERT_FALSE(HasFailure());
  if (group.empty() || group == own) GTEST_SKIP() << "jobs go without a control group here";
  constexpr int starters = 4;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_until([&] { return ::rmdir(group.c_str()) == 0; })) << std::strerror(errno);
    // Beside them a start of a program that is not there: it fails as such, whatever the group.
    std::atomic<int> waiting{starters + 1};
    std::vector<std::optional<OsResult<Process>>> started(starters);
    std::optional<OsResult<Process>> missing;
    std::vector<std::thread> threads;
    for (int i = 0; i <= starters; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        if (i < starters) {
          started[i] = start_process(hanging);
        } else {
          ProcessOptions absent = hanging;
          absent.program = root() / "not-there";
          missing = start_process(absent);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_FALSE(*missing);
    EXPECT_EQ(missing->error().code, win_error::file_not_found) << missing->error().text();
    std::set<std::string> groups;
    for (auto& result : started) {
      if (!*result) continue;
      groups.insert(unified_cgroup_of((*result)->pid()));
      EXPECT_TRUE((*result)->kill());
      EXPECT_TRUE((*result)->wait());
    }
    for (auto& result : started) ASSERT_TRUE(*result) << result->error().text();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_NE(*groups.begin(), own);
    EXPECT_NE(*groups.begin(), group);
    group = *groups.begin();
  }
}

// A job whose group's name is taken (a group an earlier process of the same pid left behind, its
// processes still running, so nobody sweeps it) gets a group of its own under another name.
TEST_F(ProcessTest, AJobWhoseGroupNameIsTakenGetsAGroupUnderTheNextName) {
  const std::string own = own_unified_cgroup();
  if (!may_make_control_groups(own)) GTEST_SKIP() << "this process may make no control group here";
  std::string last;
  {
    Job job;
    last = group_of_a_process_in(job);
  }
  ASSERT_FALSE(HasFailure());
  const std::string stem = own_job_group_stem(own);
  if (!last.starts_with(stem)) GTEST_SKIP() << "jobs go without a control group here";
  const std::vector<std::string> taken = take_group_names_after(stem, last, 8);
  if (HasFailure()) return;
  Job job;
  auto child = start_process(quiet_job_child_options(ChildCommands().hang(), job));
  std::string group;
  if (child) {
    group = unified_cgroup_of(child->pid());
    EXPECT_TRUE(child->kill());
    EXPECT_TRUE(child->wait());
  }
  give_back_group_names(taken);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_TRUE(group.starts_with(stem)) << group;
  EXPECT_EQ(std::find(taken.begin(), taken.end(), group), taken.end()) << group;
}

// The first processes of a new job, started at the same moment, all join the one job: its group is
// opened once between them.
TEST_F(ProcessTest, TheFirstStartsOfANewJobAtTheSameMomentJoinOneJob) {
  constexpr int starters = 4;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Job job;
    ProcessOptions hanging = quiet_job_child_options(ChildCommands().hang(), job);
    std::atomic<int> waiting{starters};
    std::vector<std::optional<OsResult<Process>>> started(starters);
    std::vector<std::thread> threads;
    for (int i = 0; i < starters; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        started[i] = start_process(hanging);
      });
    }
    for (auto& thread : threads) thread.join();
    std::set<pid_t> groups;
    for (auto& result : started) {
      if (*result) groups.insert(::getpgid((*result)->pid()));
    }
    const auto members = job.members();
    const auto job_group = job.group();
    EXPECT_TRUE(job.terminate());
    for (auto& result : started) {
      ASSERT_TRUE(*result) << result->error().text();
      EXPECT_TRUE((*result)->wait());
      EXPECT_NE(std::find(members.begin(), members.end(), (*result)->pid()), members.end());
    }
    ASSERT_TRUE(job_group);
    EXPECT_EQ(groups, std::set<pid_t>{*job_group});
  }
}

// A job whose group was removed under it while no group could be made again (every name taken)
// fails that start, and makes its group again at a later start once one can be made, instead of
// going on without one.
TEST_F(ProcessTest, AJobThatCouldNotMakeItsGroupAgainMakesItOnceItCan) {
  const std::string own = own_unified_cgroup();
  if (!may_make_control_groups(own)) GTEST_SKIP() << "this process may make no control group here";
  Job job;
  ProcessOptions hanging = quiet_job_child_options(ChildCommands().hang(), job);
  const std::string group = group_of_a_process_in(job);
  ASSERT_FALSE(HasFailure());
  const std::string stem = own_job_group_stem(own);
  if (!group.starts_with(stem)) GTEST_SKIP() << "jobs go without a control group here";
  const std::vector<std::string> taken = take_group_names_after(stem, group, 100);
  if (HasFailure()) return;
  ASSERT_TRUE(wait_until([&] { return ::rmdir(group.c_str()) == 0; })) << std::strerror(errno);
  auto refused = start_process(hanging);
  if (refused) {
    EXPECT_TRUE(refused->kill());
    EXPECT_TRUE(refused->wait());
  }
  give_back_group_names(taken);
  EXPECT_FALSE(refused) << "started without the job's group";
  auto later = start_process(hanging);
  ASSERT_TRUE(later) << later.error().text();
  const std::string later_group = unified_cgroup_of(later->pid());
  EXPECT_TRUE(later->kill());
  EXPECT_TRUE(later->wait());
  EXPECT_TRUE(later_group.starts_with(stem)) << later_group;
}

// A job whose opening failed (its leader's fork refused) keeps nothing of it once it goes: neither
// its life line's descriptors nor its control group. Done as another account, whose processes the
// limit holds (root's it does not), in a control group handed to it where one can be made.
TEST_F(ProcessTest, AJobWhoseOpeningFailedLeavesNothingOnceItGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const uid_t account = quelby::testing::other_account_uid;
  const std::string own = own_unified_cgroup();
  std::string handed;
  if (may_make_control_groups(own)) {
    handed = own + "/handed-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(handed.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(handed.c_str(), account, account), 0) << std::strerror(errno);
    ASSERT_EQ(::chown((handed + "/cgroup.procs").c_str(), account, account), 0) << std::strerror(errno);
  }
  const int code = quelby::testing::run_in_forked_child(
      [&] {
        if (!handed.empty()) {
          const std::string pid = std::to_string(::getpid());
          int procs = ::open((handed + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
          if (procs < 0 || ::write(procs, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return false;
          ::close(procs);
        }
        return ::setgroups(0, nullptr) == 0 && ::setresgid(account, account, account) == 0 &&
               ::setresuid(account, account, account) == 0;
      },
      [&] {
        auto descriptors = [] {
          return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
        };
        const auto before = descriptors();
        {
          Job job;
          const ProcessOptions options = quiet_job_child_options(ChildCommands().hang(), job);
          rlimit no_more{};
          if (::getrlimit(RLIMIT_NPROC, &no_more) != 0) return 10;
          no_more.rlim_cur = 0;
          if (::setrlimit(RLIMIT_NPROC, &no_more) != 0) return 10;
          if (start_process(options)) return 11;  // the leader's fork should have been refused
          if (!handed.empty() && !std::filesystem::exists(handed)) return 12;
        }
        if (descriptors() != before) return 13;
        if (!handed.empty()) {
          for (const auto& entry : std::filesystem::directory_iterator(handed)) {
            if (entry.is_directory()) return 14;  // the job's control group stayed
          }
        }
        return 0;
      });
  if (!handed.empty()) {
    // What a failing run left inside goes first, so the handed group never stays behind.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(handed, ignored)) ::rmdir(entry.path().c_str());
    EXPECT_TRUE(wait_until([&] { return ::rmdir(handed.c_str()) == 0; })) << std::strerror(errno);
  }
  EXPECT_EQ(code, 0) << "10: no limit, 11: started, 13: descriptors left, 14: control group left";
}

TEST_F(ProcessTest, DetachedStartReportsWhyTheProgramCouldNotRun) {
  const auto not_executable = root() / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string label;
    std::filesystem::path program;
    std::optional<std::filesystem::path> working_dir;
    uint32_t code;
  };
  const Case cases[] = {
      {"missing", root() / "missing", std::nullopt, win_error::file_not_found},
      {"not executable", not_executable, std::nullopt, win_error::access_denied},
      {"a folder", root(), std::nullopt, win_error::access_denied},
      {"no working folder", test_child_path(), root() / "gone", win_error::file_not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessOptions options;
    options.program = c.program;
    options.working_dir = c.working_dir;
    auto started = start_detached_process(options);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, c.code) << started.error().text();
  }
}

// A job's keeper starts its program in a child that shares its memory until the exec: a program
// that cannot run is reported as a start outside a job reports it, and an environment near the
// kernel's bound reaches the program whole.
TEST_F(ProcessTest, AJobStartReportsAProgramThatCannotRunAsAPlainStartDoes) {
  const auto not_executable = root() / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto no_format = root() / "no-format";
  std::ofstream(no_format) << "\x7f" << "ELF garbage that is no image";
  std::filesystem::permissions(no_format, std::filesystem::perms::owner_all);
  struct Case {
    std::string label;
    std::filesystem::path program;
    std::optional<std::filesystem::path> working_dir;
    EnvironmentList env_set;
  };
  const std::string too_big(4u << 20, 'e');
  const Case cases[] = {
      {"missing", root() / "missing", std::nullopt, {}},
      {"not executable", not_executable, std::nullopt, {}},
      {"a folder", root(), std::nullopt, {}},
      {"no format", no_format, std::nullopt, {}},
      {"no working folder", test_child_path(), root() / "gone", {}},
      {"an environment past the bound", test_child_path(), std::nullopt, {{"QUELBY_BIG", too_big}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessOptions options;
    options.program = c.program;
    options.working_dir = c.working_dir;
    options.env_set = c.env_set;
    auto plain = start_process(options);
    ASSERT_FALSE(plain);
    Job job;
    options.job = &job;
    auto in_job = start_process(options);
    ASSERT_FALSE(in_job);
    EXPECT_EQ(in_job.error().code, plain.error().code) << in_job.error().text() << " / " << plain.error().text();
  }
  Job job;
  ProcessOptions options;
  options.program = "/bin/sh";
  // One string may not pass 128 KiB: many of them make a megabyte and a half.
  std::string all;
  for (int k = 0; k < 15; ++k) {
    options.env_set.emplace_back("QUELBY_BIG" + std::to_string(k), std::string(100000, 'e'));
    all += "$QUELBY_BIG" + std::to_string(k);
  }
  options.args = {"-c", "printf %s \"" + all + "\" | wc -c"};
  options.stdout_target = StdioTarget::pipe();
  options.job = &job;
  auto started = start_process(options);
  ASSERT_TRUE(started) << started.error().text();
  auto output = quelby::testing::stdout_of(*started);
  ASSERT_TRUE(started->wait());
  EXPECT_EQ(output.value_or(""), "1500000\n");
}

// Threads of other code that fork, as fast as they can, children that never exec and live on
// holding whatever they were forked with, until release() lets them all end and reaps them. Only
// the first `kept` live on: forking on without end under a slow start made thousands of them,
// whose end then outlasted the test's limit (and could come near the machine's count of process
// ids). Those forked past them still copy the process at the same pace, end at once and are reaped,
// so the starts keep meeting forks; a start that waited on a copy is caught by the kept ones, since
// every start made while they were forked meets them.
class ForkingMeanwhile {
  static constexpr std::size_t kept = 256;

 public:
  explicit ForkingMeanwhile(int threads) {
    if (::pipe2(release_, O_CLOEXEC) != 0) return;
    for (int f = 0; f < threads; ++f) {
      threads_.emplace_back([this] {
        while (forking_.load()) {
          const bool keep = [this] {
            std::lock_guard lock(mutex_);
            return forked_.size() < kept;
          }();
          const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
          if (child == 0) {
            // Plain system calls only: another thread may have held any lock at the fork.
            if (!keep) ::_exit(0);
            ::syscall(SYS_close, release_[1]);
            char byte = 0;
            while (::syscall(SYS_read, release_[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
          }
          if (child > 0 && keep) {
            std::lock_guard lock(mutex_);
            forked_.push_back(child);
          } else if (child > 0) {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
          }
          std::this_thread::yield();
        }
      });
    }
  }
  ~ForkingMeanwhile() { release(); }
  bool running() const { return release_[0] >= 0; }

  // Stops forking; the children forked end and are reaped.
  void release() {
    if (release_[0] < 0) return;
    forking_ = false;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    ::close(release_[1]);
    for (pid_t child : forked_) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(release_[0]);
    release_[0] = release_[1] = -1;
  }

 private:
  int release_[2] = {-1, -1};
  std::atomic<bool> forking_{true};
  std::mutex mutex_;
  std::vector<pid_t> forked_;
  std::vector<std::thread> threads_;
};

// Job starts while other threads fork and a signal with a handler that restarts nothing keeps
// coming to the starting thread alone (the other threads block it): each start gives its
// program's output and its end, and each job lets go, none answered failed or held. A pause that
// resumed with what the kernel said was left got the timer's slack again at every signal and never
// ended, holding a start (the pipe folder's wait for the coarse clock) or a job's end (its wait for
// a keeper that ended) for good. Starts beside the storm are slow on a loaded machine: the test has
// a budget of its own, half its time limit, past which it starts no more and says how far it came,
// rather than being ended at its limit with nothing said.
TEST_F(ProcessTest, JobStartsWhileOtherThreadsForkAndSignalsComeEachRunTheirProgram) {
  const auto budget = quelby::testing::test_budget(0.5, std::chrono::seconds(150));
  const auto budget_ends = std::chrono::steady_clock::now() + budget;
  bool out_of_budget = false;
  const quelby::testing::ScopedSignalHandler quiet(SIGUSR2, quelby::testing::SignalStorm::take);
  ASSERT_TRUE(quiet.installed());
  sigset_t storm;
  sigemptyset(&storm);
  sigaddset(&storm, SIGUSR2);
  sigset_t mask_before;
  // The threads made below start with the signal blocked: it comes to the starting thread only.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &storm, &mask_before), 0);
  // Without forks beside them the signals come fastest; with them every fork also copies the
  // starting thread's memory again.
  for (const int forkers : {0, 2}) {
    SCOPED_TRACE(std::to_string(forkers) + " threads forking");
    std::atomic<bool> within_budget{true};
    std::atomic<int> done{0};
    quelby::testing::SignalStorm signaller(SIGUSR2);
    ForkingMeanwhile forking(forkers);
    // The starts run on a thread of their own, so that one that hangs leaves this one to say so.
    std::thread starter([&] {
      ::pthread_sigmask(SIG_UNBLOCK, &storm, nullptr);
      for (int k = 0; k < 40 && within_budget.load(); ++k) {
        Job job;
        auto options = child_options(ChildCommands().print("run " + std::to_string(k)));
        options.job = &job;
        auto started = start_process(options);
        EXPECT_TRUE(started) << k << ": " << started.error().text();
        if (!started) break;
        auto output = quelby::testing::stdout_of(*started);
        auto status = started->wait();
        EXPECT_TRUE(status && status->success())
            << k << ": " << (!status ? status.error().text() : status->code ? "exit code " + std::to_string(*status->code)
                                                        : status->signal ? "signal " + std::to_string(*status->signal)
                                                                         : std::string("an end nobody reported"));
        EXPECT_EQ(output.value_or(""), "run " + std::to_string(k) + "\n") << k;
        done.fetch_add(1);
      }
      done.fetch_add(1000);
    });
    // A start that hangs is what this looks for: each job is given the long bound of its own, so a
    // machine slow enough to need more than that for all forty (the sanitizers beside other work,
    // every fork copying the starter's memory again) is no hang.
    for (int seen = 0; done.load() < 1000;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_ends - std::chrono::steady_clock::now());
      const bool moved = quelby::testing::eventually([&] { return done.load() != seen; },
                                                     std::clamp(left, std::chrono::milliseconds(0), quelby::testing::eventually_limit));
      if (!moved && left <= quelby::testing::eventually_limit) {
        ADD_FAILURE() << "the test's budget of " << budget.count() << " ms ran out with " << seen
                      << " of 40 jobs started, ran and let go while the signals came (a start this slow, or one that hangs)";
        out_of_budget = true;
        break;
      }
      EXPECT_TRUE(moved) << seen << " of 40 jobs started, ran and let go while the signals came; the next one hangs";
      if (!moved) break;
      seen = done.load();
    }
    // No more starts: a run past the budget ends with the one under way.
    within_budget = false;
    signaller.calm();
    starter.join();
    forking.release();
    if (out_of_budget) break;
  }
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

// Runs `start` (a thread's number, a start's number) `each` times on each of `starters` threads
// while `forkers` threads of other code fork children that live on: whether every start was
// answered while those children lived (by the suite's long bound), how many were, and what each
// start that went wrong said (`start` answers "" for a start that went right).
struct StartsBesideForks {
  bool all_answered = false;
  int answered_while_held = 0;
  std::vector<std::string> wrong;
};
StartsBesideForks starts_beside_forks(int starters, int each, int forkers,
                                      const std::function<std::string(int, int)>& start) {
  StartsBesideForks out;
  ForkingMeanwhile forking(forkers);
  if (!forking.running()) {
    out.wrong.push_back("no pipe for the forked children");
    return out;
  }
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < starters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const std::string outcome = start(t, i);
        if (!outcome.empty()) {
          std::lock_guard lock(mutex);
          out.wrong.push_back(outcome);
        }
        answered.fetch_add(1);
      }
    });
  }
  out.all_answered = quelby::testing::eventually([&] { return answered.load() == starters * each; });
  out.answered_while_held = answered.load();
  forking.release();
  for (auto& thread : threads) thread.join();
  return out;
}

// Starts from several threads at once (into jobs, of programs that live on and of programs that end
// at once, and detached), while other code of the process forks children that never exec and live
// on holding whatever they were forked with: every start is answered while those children still
// live, none waits for the end of a child that took its report line with it.
TEST_F(ProcessTest, StartsFromSeveralThreadsAreAnsweredWhileChildrenForkedMeanwhileLiveOn) {
  constexpr int starters = 4;
  constexpr int starts_each = 24;
  Job job;
  const auto ran = starts_beside_forks(starters, starts_each, 2, [&](int t, int i) -> std::string {
    const int kind = (t + i) % 3;
    bool started = false;
    if (kind == 2) {
      ProcessOptions options = child_options(ChildCommands());
      options.stdout_target = StdioTarget::null_device();
      started = start_detached_process(options).has_value();
    } else {
      auto process = start_process(quiet_job_child_options(kind == 0 ? ChildCommands().hang() : ChildCommands(), job));
      started = process.has_value();
      if (process && kind == 1) started = process->wait().has_value();
    }
    return started ? "" : "not started";
  });
  EXPECT_TRUE(job.terminate());
  EXPECT_TRUE(ran.all_answered) << ran.answered_while_held << " of " << starters * starts_each
                                << " starts answered while the children forked meanwhile lived";
  EXPECT_TRUE(ran.wrong.empty()) << ::testing::PrintToString(ran.wrong);
}

// A start's standard-stream ends live in this process only while no other thread can fork: a child
// another thread forks meanwhile (and that lives on without exec) holds no write end of a start's
// output, so reading that output to its end ends when the program does.
TEST_F(ProcessTest, AStartsOutputEndsWithItsProgramWhileChildrenForkedMeanwhileLiveOn) {
  constexpr int starters = 3;
  constexpr int starts_each = 24;
  Job job;
  const auto ran = starts_beside_forks(starters, starts_each, 1, [&](int t, int i) -> std::string {
    ProcessOptions options = child_options(ChildCommands().print("out"));
    // In a job (the keeper holds the ends a moment) and outside one.
    if ((t + i) % 2 == 0) options.job = &job;
    auto process = start_process(options);
    if (!process) return "not started: " + process.error().text();
    // Far past the test's own bound: only the output's end ends this read.
    auto read = process->read_stdout_to_end(4096, std::chrono::steady_clock::now() + 10min);
    (void)process->wait();
    if (!read) return "unread: " + read.error().text();
    if (!read->finished() || read->text != "out\n") return "read \"" + read->text + "\" without its end";
    return "";
  });
  EXPECT_TRUE(job.terminate());
  EXPECT_TRUE(ran.all_answered) << ran.answered_while_held << " of " << starters * starts_each
                                << " outputs read to their end while the children forked meanwhile lived";
  EXPECT_TRUE(ran.wrong.empty()) << ::testing::PrintToString(ran.wrong);
}

TEST_F(ProcessTest, DetachedProgramRunsInASessionOfItsOwnWithNothingInherited) {
  const auto out = root() / "detached.txt";
  int stray = open_inheritable_null();
  ProcessOptions options;
  options.program = "/bin/sh";
  // Its pid, parent, its id and session as /proc shows them (read through its own folder); then, as
  // the same process, the descriptors it holds.
  options.args = {"-c",
                  "program=$1; read -r own < /proc/self/stat; set -- $own; echo $$ $PPID $1 $6 > \"$0\"; "
                  "exec \"$program\" list-fds >> \"$0\"",
                  out.string(), test_child_path().string()};
  options.stdout_target = StdioTarget::null_device();
  options.stderr_target = StdioTarget::null_device();
  ASSERT_TRUE(start_detached_process(options));
  ::close(stray);
  ASSERT_TRUE(wait_until([&] { return std::ranges::count(read_file(out), '\n') == 2; })) << read_file(out);
  std::istringstream fields(read_file(out));
  pid_t pid = 0, parent = 0, shown = 0, session = 0;
  fields >> pid >> parent >> shown >> session;
  // Not this process's child, but where this process is the first of its PID namespace: every
  // orphan there is handed to it.
  if (::getpid() != 1) { EXPECT_NE(parent, ::getpid()); }
  EXPECT_EQ(session, shown);
  std::string descriptors;
  std::getline(fields >> std::ws, descriptors);
  EXPECT_EQ(descriptors, "0 1 2");
}

TEST_F(ProcessTest, ProcessListShowsTheChildWithItsParent) {
  auto options = child_options(ChildCommands().print_pid().hang());
  auto process = start_process(options);
  ASSERT_TRUE(process);
  char buffer[64] = {};
  ASSERT_GT(::read(process->stdout_pipe(), buffer, sizeof(buffer) - 1), 0);

  auto list = list_processes();
  ASSERT_TRUE(list);
  // The list holds /proc's ids.
  const auto view = proc_table_view();
  auto entry = std::ranges::find(*list, shown_id_of_own(process->pid(), view), &ProcessEntry::pid);
  ASSERT_NE(entry, list->end());
  EXPECT_EQ(entry->parent_pid, view.self);
  EXPECT_EQ(entry->exe_name, "quelby-test-child");
  auto self = std::ranges::find(*list, view.self, &ProcessEntry::pid);
  ASSERT_NE(self, list->end());
  EXPECT_EQ(self->exe_name, "quelby_platform_tests");

  ASSERT_TRUE(process->kill());
  ASSERT_TRUE(process->wait());
}

// A child handed the Windows program's own search path and temporary folder (drive-form folders,
// a home folder's text followed by "\AppData\Local\Temp") gets the local folders they stand for:
// split as a local PATH they would be relative names ("C", "\Windows\System32;C") that another
// account fills in a shared working folder, and a temporary folder that names nothing leaves the
// child's temporaries in the shared /tmp.
TEST_F(ProcessTest, AWindowsSearchPathAndTemporaryFolderNameOwnLocalFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant programs as a second account";
  const std::filesystem::path shared = root() / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(root().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  const int planted = quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] {
    std::error_code ec;
    std::filesystem::create_directories(shared / "C", ec);
    const auto program = shared / "C" / "quelby-planted";
    std::ofstream(program) << "#!/bin/sh\necho PLANTED\n";
    return ::chmod(program.c_str(), 0755) == 0 && ::chmod((shared / "C").c_str(), 0755) == 0 ? 0 : 1;
  });
  if (planted == 90) GTEST_SKIP() << "this machine gives no second account to plant as";
  ASSERT_EQ(planted, 0);
  const std::filesystem::path system32 = root() / "Windows" / "System32";
  std::filesystem::create_directories(system32 / "Wbem");
  const std::filesystem::path home = root() / "Users" / "owner";
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0700);

  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "printf '%s\\n%s\\n' \"$PATH\" \"$TEMP\"; quelby-planted 2>/dev/null; exit 0"};
  options.stdout_target = StdioTarget::pipe();
  options.working_dir = shared;
  options.environment = EnvironmentList{{"PATH", "C:\\Windows\\System32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
                                        {"TEMP", home.string() + "\\AppData\\Local\\Temp"}};
  const std::string output = run_for_output(options);
  EXPECT_EQ(output.find("PLANTED"), std::string::npos) << output;
  std::istringstream lines(output);
  std::string search;
  std::string temp;
  std::getline(lines, search);
  std::getline(lines, temp);
  EXPECT_EQ(search, system32.string() + ":" + (root() / "Windows").string() + ":" + (system32 / "Wbem").string());
  EXPECT_EQ(temp, (home / "AppData" / "Local" / "Temp").string());
  struct stat st {};
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A temporary folder that is not the account's own (the shared folder, one open to all) is
  // replaced by the account's own.
  for (const std::string& given : {shared.string(), std::string("/tmp"), std::string("relative")}) {
    options.environment = EnvironmentList{{"TEMP", given}};
    std::istringstream replaced(run_for_output(options));
    std::getline(replaced, search);
    std::getline(replaced, temp);
    EXPECT_NE(temp, given);
    ASSERT_EQ(::lstat(temp.c_str(), &st), 0) << given;
    EXPECT_EQ(st.st_uid, ::geteuid()) << given;
    EXPECT_EQ(st.st_mode & 022, 0u) << given;
  }
}

}  // namespace
// A bare name is never looked for in the working folder, which an empty or relative entry of the
// search path would name: whatever was put there (a download, another account's file in a shared
// folder) is not a program of the system's.

// A process table this process cannot read (every descriptor in use) gives no answer: a process
// that runs is still told as running, and one that ended as ended.
TEST(ProcessAlive, AProcessTableThatCannotBeReadIsNoAnswerThatTheProcessEnded) {
  const pid_t ended = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const pid_t test = ::getpid();
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(90);
    if (::open("/proc/self/stat", O_RDONLY | O_CLOEXEC) >= 0 || errno != EMFILE) ::_exit(91);
    ::_exit((process_alive(test) ? 0 : 1) | (process_alive(ended) ? 2 : 0));
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 90 || WEXITSTATUS(status) == 91) GTEST_SKIP() << "no descriptor limit could be set";
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a running process was told as ended when /proc could not be read";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "an ended process was told as running";
}

TEST(FindOnPath, NeverSearchesTheWorkingFolder) {
  char folder_template[] = "/tmp/quelby-find-on-path-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path tool = folder / "quelby-probe-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);
  {
    quelby::testing::ScopedWorkingFolder in_folder(folder);
    const quelby::testing::ScopedEnv path_scope("PATH", std::nullopt);
    for (const std::string path : {":/usr/bin", "/usr/bin:", "/usr/bin::/bin", ".:/usr/bin", "./:/usr/bin", ""}) {
      path_scope.set(path);
      EXPECT_EQ(find_on_path("quelby-probe-tool"), std::nullopt) << "PATH=" << path;
    }
    path_scope.set("/usr/bin:" + folder.string());
    EXPECT_EQ(find_on_path("quelby-probe-tool"), tool);
  }
  std::filesystem::remove_all(folder);
}

// A pipe goes with its server; a socket's name outlives it. Whichever way a job ends (ended,
// ended with grace, closed while its programs run, or let go once they ended by themselves), the
// names they bound in their account's pipe folder and left go with them; a name made before the job
// and one a live server holds stay.
TEST_F(ProcessTest, EveryEndOfAJobTakesThePipeNamesItsProgramsBoundAndLeft) {
  namespace fs = std::filesystem;
  enum class End { terminated, ended_with_grace, closed, let_go_once_ended };
  const std::pair<End, const char*> ends[] = {{End::terminated, "terminated"},
                                              {End::ended_with_grace, "ended with grace"},
                                              {End::closed, "closed while it runs"},
                                              {End::let_go_once_ended, "let go once its program ended"}};
  for (const auto& [how, said] : ends) {
    SCOPED_TRACE(said);
    quelby::testing::PipeNamesAroundAnEnd names;
    ASSERT_TRUE(names.ready());
    const std::string left = std::string("left-by-the-job-") + std::to_string(static_cast<int>(how));
    Process program;
    {
      Job job(/*kill_on_close=*/how != End::let_go_once_ended);
      ChildCommands commands;
      commands.listen_at(names.folder().string(), left);
      if (how != End::let_go_once_ended) commands.hang();
      auto started = start_process(quiet_job_child_options(commands, job));
      ASSERT_TRUE(started) << started.error().text();
      program = std::move(*started);
      ASSERT_TRUE(names.hold_one_now());
      ASSERT_TRUE(quelby::testing::eventually([&] { return fs::exists(fs::symlink_status(names.folder() / left)); }));
      if (how == End::terminated) {
        ASSERT_TRUE(job.terminate());
      } else if (how == End::ended_with_grace) {
        ASSERT_TRUE(job.end(5s));
      } else if (how == End::let_go_once_ended) {
        ASSERT_TRUE(program.wait());
      }
      if (how == End::terminated || how == End::ended_with_grace) {
        EXPECT_EQ(names.differences_after_the_end({left}), "") << "once the end returned";
      }
    }
    EXPECT_EQ(names.differences_after_the_end({left}), "");
    (void)program.wait();
  }
}

// As root starts a task's action for its principal: a job's program that runs as another account
// (a real one) and is ended leaves no name in that account's pipe folder, while a name of that
// account made before the job, one a live server of that account holds and one root left there
// since (no name of that account's) stay.
TEST_F(ProcessTest, AJobsProgramOfAnotherAccountLeavesNoPipeNameAndTakesNoneOfAnotherAccounts) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a job's program as another account";
  const uid_t other = quelby::testing::other_account_uid;
  quelby::testing::PipeNamesAroundAnEnd names(other);
  ASSERT_TRUE(names.ready()) << "no name could be made as account " << other;
  const std::string left = "left-by-the-other-account";
  Job job;
  ProcessOptions options =
      quiet_job_child_options(ChildCommands().listen_at(names.folder().string(), left).hang(), job);
  options.run_as = AccountCredentials{other, other, {}};
  auto program = start_process(options);
  ASSERT_TRUE(program) << program.error().text();
  ASSERT_TRUE(names.hold_one_now());
  const fs::path roots = names.folder() / "left-by-root";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, roots.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(quelby::testing::eventually([&] { return fs::exists(fs::symlink_status(names.folder() / left)); }))
      << "the program as account " << other << " bound no name";
  ASSERT_TRUE(job.terminate());
  EXPECT_EQ(names.differences_after_the_end({left}), "");
  std::error_code ec;
  EXPECT_TRUE(fs::exists(fs::symlink_status(roots, ec))) << "root's name in the account's folder went";
  fs::remove(roots, ec);
  (void)program->wait();
}


// A holder killed outright has its job ended by the job's leader and keepers, which may do no more
// than a signal handler may and so sweep nothing: the names the job's programs bound and left go at
// the next start of a job of the account or the next server the account starts, in any process;
// the name made before the job and the one a live server holds stay.
TEST_F(ProcessTest, TheNamesAJobOfAHolderKilledOutrightLeftGoAtTheNextJobOrListenOfTheAccount) {
  namespace fs = std::filesystem;
  enum class Next { job, listen };
  for (const auto& [next, said] : {std::pair{Next::job, "the next job"}, std::pair{Next::listen, "the next listen"}}) {
    SCOPED_TRACE(said);
    quelby::testing::PipeNamesAroundAnEnd names;
    ASSERT_TRUE(names.ready());
    const std::string left = std::string("left-by-a-killed-holders-job-") + std::to_string(static_cast<int>(next));
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (holder == 0) {
      ::close(report[0]);
      auto* job = new Job();
      auto program = start_process(quiet_job_child_options(
          ChildCommands().listen_at(names.folder().string(), left).hang(), *job));
      const bool bound = program && quelby::testing::eventually([&] {
        return connection_socket_bound_at(names.folder() / left) == std::optional<bool>(true);
      });
      const char said_bound = bound ? '1' : '0';
      [[maybe_unused]] auto written = ::write(report[1], &said_bound, 1);
      for (;;) ::pause();
    }
    ASSERT_GT(holder, 0);
    ::close(report[1]);
    char bound = 0;
    const bool told = ::read(report[0], &bound, 1) == 1;
    ::close(report[0]);
    quelby::testing::signal_own_child(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(told && bound == '1') << "the holder's program bound no name";
    ASSERT_TRUE(names.hold_one_now());
    ASSERT_TRUE(quelby::testing::eventually([&] {
      return connection_socket_bound_at(names.folder() / left) == std::optional<bool>(false);
    })) << "the killed holder's job was not ended";
    std::error_code ec;
    ASSERT_TRUE(fs::exists(fs::symlink_status(names.folder() / left, ec))) << "the name went with the job's end";
    if (next == Next::job) {
      Job job;
      auto started = start_process(quiet_job_child_options(ChildCommands().exit(0), job));
      ASSERT_TRUE(started) << started.error().text();
      (void)started->wait();
    } else {
      auto server = PipeServer::create("listened-on-after-" + left);
      ASSERT_TRUE(server) << server.error().text();
    }
    EXPECT_EQ(names.differences_after_the_end({left}), "");
  }
}

// A name left before a job started is no name its programs bound, whatever the account did to it
// while they ran: given other rights or renamed (which stamp the file anew), it stays at the job's
// end beside the name they did bind and left, which goes.
TEST_F(ProcessTest, AnEndKeepsANameMadeBeforeTheJobThatTheAccountTouchedSince) {
  namespace fs = std::filesystem;
  quelby::testing::PipeNamesAroundAnEnd names;
  ASSERT_TRUE(names.ready());
  auto leave_name = [&](const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (names.folder() / name).string();
    std::strcpy(address.sun_path, path.c_str());
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
    return bound == 0;
  };
  ASSERT_TRUE(leave_name("before-given-other-rights"));
  ASSERT_TRUE(leave_name("before-renamed"));
  const std::string left = "left-by-the-job";
  Job job;
  auto program = start_process(quiet_job_child_options(ChildCommands().listen_at(names.folder().string(), left).hang(), job));
  ASSERT_TRUE(program) << program.error().text();
  ASSERT_TRUE(names.hold_one_now());
  ASSERT_TRUE(quelby::testing::eventually([&] { return fs::exists(fs::symlink_status(names.folder() / left)); }));
  fs::permissions(names.folder() / "before-given-other-rights", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(names.folder() / "before-renamed", names.folder() / "before-renamed-since");
  ASSERT_TRUE(job.terminate());
  EXPECT_EQ(names.differences_after_the_end({left}), "");
  std::error_code ec;
  EXPECT_TRUE(fs::exists(fs::symlink_status(names.folder() / "before-given-other-rights", ec)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(names.folder() / "before-renamed-since", ec)));
  fs::remove(names.folder() / "before-given-other-rights", ec);
  fs::remove(names.folder() / "before-renamed-since", ec);
  (void)program->wait();
}

}  // namespace quelby::platform
