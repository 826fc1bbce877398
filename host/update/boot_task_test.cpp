// Which account the update runner takes a session's user for, when it reopens the host after an
// update, on a machine without a sessions record (every process in one default session); and which
// processes the runner ends around an installation.
#include "host/update/boot_task.hpp"
#include "host/update/update_runner.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "host/service/service_control.hpp"
#include "platform/accounts.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/running_threads.hpp"
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"

namespace quelby::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sleeper as `uid`, started from `program`.
platform::OsResult<platform::Process> start_as(uid_t uid, const fs::path& program) {
  platform::ProcessOptions options;
  options.program = "/usr/bin/setpriv";
  options.args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--",
                  program.string(), "60"};
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  return platform::start_process(options);
}

// Whether process `pid` runs `program` now: asked while setpriv is still becoming the program, or of
// a process that already ended (then it runs nothing).
bool runs_program(int pid, const fs::path& program) {
  std::error_code unreadable;
  return fs::read_symlink(quelby::testing::proc_folder_of_own(pid) + "/exe", unreadable) == program && !unreadable;
}

// The installed host, a copy of sleep, in `install_dir` under the machine root `root` (opened to
// the other accounts the tests run it as); its path.
fs::path install_sleeping_host(const fs::path& root, const fs::path& install_dir) {
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(install_dir);
  const fs::path host = install_dir / std::string(service::installed_exe_name);
  fs::copy_file("/bin/sleep", host);
  ::chmod(host.c_str(), 0755);
  return host;
}

class BootTaskSessionsTest : public testing::MachineRootTest {};

// Without a sessions record every process of every account is in session 1, so the oldest process
// there may be a system daemon's or any other account's: the session's user is the account whose
// installed host runs in it, and an account that runs none is never taken for it.
TEST_F(BootTaskSessionsTest, WithoutASessionRecordTheSessionsUserIsTheOwnerWhoseHostRunsThere) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  constexpr uid_t owner = 4321;
  constexpr uid_t stranger = 4322;
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  const fs::path host = install_sleeping_host(root(), install_dir);
  // Another account's process, older than the owner's host.
  auto other = start_as(stranger, "/bin/sleep");
  ASSERT_TRUE(other);
  auto owners_host = start_as(owner, host);
  ASSERT_TRUE(owners_host);
  // setpriv becomes the program: wait until the owner's process runs the installed host.
  quelby::testing::eventually(
      [&] { return runs_program(owners_host->pid(), host); });

  EXPECT_EQ(find_owner_sessions(install_dir, platform::sid_for_uid(owner)), std::vector<std::uint32_t>{1})
      << "the owner's host runs in session 1";
  EXPECT_TRUE(find_owner_sessions(install_dir, platform::sid_for_uid(stranger)).empty())
      << "an account that runs no host is taken for the session's user";

  for (auto* process : {&*other, &*owners_host}) {
    (void)process->kill();
    (void)process->wait();
  }
}

// Two accounts run the installed host; without a sessions record both are in session 1. The
// owner's session is still found, whichever of the two started first.
TEST_F(BootTaskSessionsTest, TheOwnersSessionIsFoundBesideAnotherAccountsOlderHost) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  constexpr uid_t owner = 4321;
  constexpr uid_t other_user = 4322;
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  const fs::path host = install_sleeping_host(root(), install_dir);
  auto others_host = start_as(other_user, host);
  ASSERT_TRUE(others_host);
  auto owners_host = start_as(owner, host);
  ASSERT_TRUE(owners_host);
  for (auto* process : {&*others_host, &*owners_host})
    quelby::testing::eventually(
        [&] { return runs_program(process->pid(), host); });

  EXPECT_EQ(find_owner_sessions(install_dir, platform::sid_for_uid(owner)), std::vector<std::uint32_t>{1});
  EXPECT_EQ(find_owner_sessions(install_dir, platform::sid_for_uid(other_user)), std::vector<std::uint32_t>{1});

  for (auto* process : {&*others_host, &*owners_host}) {
    (void)process->kill();
    (void)process->wait();
  }
}

// The update closes every installed host before it replaces the program, so by the time the host
// is reopened none runs in the session any more: the host is reopened as the owner whose host ran
// there, never as the account of whatever else is oldest in the session.
TEST_F(BootTaskSessionsTest, TheHostIsReopenedAsTheOwnerAfterTheUpdateClosedIt) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  constexpr uid_t owner = 4321;
  constexpr uid_t stranger = 4322;
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  const fs::path host = install_sleeping_host(root(), install_dir);
  auto other = start_as(stranger, "/bin/sleep");
  ASSERT_TRUE(other);
  // The owner's desktop: the owner stays signed in while the host is closed.
  auto owners_desktop = start_as(owner, "/bin/sleep");
  ASSERT_TRUE(owners_desktop);
  auto owners_host = start_as(owner, host);
  ASSERT_TRUE(owners_host);
  quelby::testing::eventually(
      [&] { return runs_program(owners_host->pid(), host); });
  const std::string owner_sid = platform::sid_for_uid(owner);
  const auto sessions = find_owner_sessions(install_dir, owner_sid);
  ASSERT_EQ(sessions, std::vector<std::uint32_t>{1});

  // The update closes the host, then installs a program that tells whom it runs as.
  std::thread reaper(
      [&] { (void)quelby::testing::ended_within(*owners_host, "the owner's host once the update closes it"); });

  EXPECT_EQ(close_host_programs(install_dir).closed, 1u);
  reaper.join();
  const fs::path seen = root() / "seen";
  fs::create_directories(seen);
  fs::permissions(seen, fs::perms::all);
  fs::remove(host);
  {
    std::ofstream program(host);
    program << "#!/bin/sh\nid -u > '" << (seen / "uid.tmp").string() << "' && mv '" << (seen / "uid.tmp").string()
            << "' '" << (seen / "uid").string() << "'\n";
  }
  ::chmod(host.c_str(), 0755);
  reopen_host_in_sessions(install_dir, sessions, owner_sid, nullptr);
  quelby::testing::eventually([&] { return fs::exists(seen / "uid"); });
  std::ifstream told(seen / "uid");
  std::string uid;
  told >> uid;
  EXPECT_EQ(uid, std::to_string(owner));

  for (auto* process : {&*other, &*owners_desktop}) {
    (void)process->kill();
    (void)process->wait();
  }
}

// The update ends the installed host programs before the installer runs, and a resumed runner ends
// what an earlier one left working in the run folder; both find those processes in /proc. Here they
// run inside a PID namespace whose /proc is the outer one's (a container started without a /proc of
// its own), where /proc's ids are not the ones this namespace's kernel calls take: each ends the
// very process it judged, and a process whose id here is the number /proc shows that one by is left
// alone.
enum class Closer { host_programs, run_leftovers };

struct EndCase {
  const char* name;
  Closer closer;
  // Whether a process of this namespace has, as its id here, the number /proc shows the program by.
  bool process_at_the_shown_id;
  const char* expected;
};

void PrintTo(const EndCase& row, std::ostream* out) { *out << row.name; }

// A pidfd turns readable once its process ended, whoever reaps it.
bool ended(int pidfd) {
  pollfd end{pidfd, POLLIN, 0};
  return ::poll(&end, 1, 0) == 1;
}

std::string link_of(pid_t shown, const char* name) {
  std::error_code unreadable;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(shown) + "/" + name, unreadable);
  return unreadable ? std::string() : target.string();
}

class ProcessEndsUnderAnOuterProcTest : public testing::MachineRootTest,
                                        public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProcessEndsUnderAnOuterProcTest, TheVeryProcessJudgedIsEnded) {
  const EndCase& row = GetParam();
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  const fs::path host = install_sleeping_host(root(), install_dir);
  const fs::path run_folder = root() / "run";
  fs::create_directories(run_folder);
  const fs::path sleeper = fs::canonical("/bin/sleep");

  const std::string said = quelby::testing::said_in_a_pid_namespace_over_the_outer_proc([&]() -> std::optional<std::string> {
    const platform::ProcTableView view = platform::proc_table_view();
    if (view.depth < 2) return "/proc is this namespace's own";
    // The installed host as a signed-in owner (the service account's are in session 0), or a
    // program an earlier runner left working in the run folder.
    platform::ProcessOptions options;
    if (row.closer == Closer::host_programs) {
      options.program = "/usr/bin/setpriv";
      options.args = {"--reuid=4321", "--regid=4321", "--clear-groups", "--", host.string(), "100000"};
    } else {
      options.program = sleeper;
      options.args = {"100000"};
      options.working_dir = run_folder;
    }
    options.stdout_target = platform::StdioTarget::null_device();
    options.stderr_target = platform::StdioTarget::null_device();
    auto program = platform::start_process(options);
    if (!program) return "not started: " + program.error().text();
    const int program_end = static_cast<int>(::syscall(SYS_pidfd_open, program->pid(), 0));
    const pid_t shown = platform::shown_id_of_own(program->pid(), view);
    const fs::path image = row.closer == Closer::host_programs ? host : sleeper;
    if (program_end < 0 || shown <= 0) return "the program cannot be told here";
    if (!quelby::testing::eventually([&] { return link_of(shown, "exe") == image.string(); }))
      return "the program did not start as " + image.string();
    int bystander_end = -1;
    pid_t bystander = 0;
    if (row.process_at_the_shown_id) {
      bystander = quelby::testing::child_at_id(shown);
      if (bystander <= 0) return "no process could be placed at id " + std::to_string(shown) + " here";
      bystander_end = static_cast<int>(::syscall(SYS_pidfd_open, bystander, 0));
    }
    const std::size_t count = row.closer == Closer::host_programs ? close_host_programs(install_dir).closed
                                                                  : end_run_leftovers(run_folder, nullptr).ended;
    std::string told = "ended " + std::to_string(count) + ", the program " + (ended(program_end) ? "ended" : "runs on");
    if (bystander > 0) {
      told += std::string(", the process at its id here ") + (bystander_end >= 0 && !ended(bystander_end) ? "runs on" : "ended");
      quelby::testing::signal_own_child(bystander, SIGKILL);
      ::waitpid(bystander, nullptr, 0);
      if (bystander_end >= 0) ::close(bystander_end);
    }
    (void)program->kill();
    (void)program->wait();
    ::close(program_end);
    return told;
  });
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  if (said == "/proc is this namespace's own" || said.starts_with("no process could be placed")) GTEST_SKIP() << said;
  EXPECT_EQ(said, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Closers, ProcessEndsUnderAnOuterProcTest,
    ::testing::Values(
        EndCase{"HostPrograms", Closer::host_programs, false, "ended 1, the program ended"},
        EndCase{"HostProgramsBesideAProcessAtTheShownId", Closer::host_programs, true,
                "ended 1, the program ended, the process at its id here runs on"},
        EndCase{"RunLeftovers", Closer::run_leftovers, false, "ended 1, the program ended"},
        EndCase{"RunLeftoversBesideAProcessAtTheShownId", Closer::run_leftovers, true,
                "ended 1, the program ended, the process at its id here runs on"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A copy of the desktop application the closer sees but cannot hold (here one outside the PID
// namespace it runs in, read from the outer /proc) stays open: the closer says so, for the runner
// not to start an installer over it. It once counted nothing and said nothing.
TEST_F(BootTaskSessionsTest, ACopyThatCannotBeClosedIsSaid) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  const fs::path host = install_sleeping_host(root(), install_dir);
  auto owners_host = start_as(4321, host);
  ASSERT_TRUE(owners_host);
  ASSERT_TRUE(quelby::testing::eventually([&] { return runs_program(owners_host->pid(), host); }));
  const std::string said = quelby::testing::said_in_a_pid_namespace_over_the_outer_proc([&]() -> std::optional<std::string> {
    if (platform::proc_table_view().depth < 2) return "/proc is this namespace's own";
    const HostProgramsClosed closing = close_host_programs(install_dir);
    return "closed " + std::to_string(closing.closed) + ", left: " + closing.left.value_or("none");
  });
  const bool still_runs = runs_program(owners_host->pid(), host);
  (void)owners_host->kill();
  (void)owners_host->wait();
  if (said.empty()) GTEST_SKIP() << "no PID namespace can be made here";
  if (said == "/proc is this namespace's own") GTEST_SKIP() << said;
  EXPECT_EQ(said, "closed 0, left: 1 Quelby Host program(s) open in signed-in sessions could not be closed");
  EXPECT_TRUE(still_runs);
}

// The state of process `pid` as /proc gives it ('S', 'T', 'Z' ...), or 0 once it is gone.
char process_state(int pid) {
  std::ifstream stat(quelby::testing::proc_folder_of_own(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto after_name = line.rfind(") ");
  return after_name == std::string::npos || after_name + 2 >= line.size() ? 0 : line[after_name + 2];
}

// A copy of the desktop application as the closer may meet it: stopped by its owner, ended and not
// yet reaped, or still running after its program file was replaced under it (an installer the
// owner ran, or an earlier update that could not close it). A stopped copy and one whose file was
// replaced are copies that run and are closed; an ended one is none and is not said as left. A
// copy whose file was replaced was once not seen, and an installer started over it.
TEST_F(BootTaskSessionsTest, ACopyStoppedEndedOrRunningAReplacedFileIsToldAsItIs) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  const struct {
    const char* name;
    char state;  // what the copy is made into first: 'T' stopped, 'Z' ended, 'R' its file replaced
    std::size_t closed;
  } cases[] = {{"stopped", 'T', 1}, {"ended and not reaped", 'Z', 0}, {"its file replaced", 'R', 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path install_dir = root() / "Program Files" / "Quelby Host";
    fs::remove_all(install_dir);
    const fs::path host = install_sleeping_host(root(), install_dir);
    auto copy = start_as(4321, host);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(quelby::testing::eventually([&] { return runs_program(copy->pid(), host); }));
    if (c.state == 'T') {
      ASSERT_TRUE(copy->kill(SIGSTOP));
      ASSERT_TRUE(quelby::testing::eventually([&] { return process_state(copy->pid()) == 'T'; }));
    } else if (c.state == 'Z') {
      ASSERT_TRUE(copy->kill(SIGKILL));
      ASSERT_TRUE(quelby::testing::eventually([&] { return process_state(copy->pid()) == 'Z'; }));
    } else {
      // Replaced as an installer replaces it: a new file renamed over the old one.
      const fs::path next = install_dir / "next";
      fs::copy_file("/bin/sleep", next);
      fs::rename(next, host);
    }
    const HostProgramsClosed closing = close_host_programs(install_dir);
    const bool ended = quelby::testing::eventually([&] { return process_state(copy->pid()) == 'Z'; });
    (void)copy->kill();
    (void)copy->wait();
    EXPECT_EQ(closing.closed, c.closed);
    EXPECT_EQ(closing.left, std::nullopt);
    EXPECT_TRUE(ended);
  }
}

// The installed host as a copy of the interpreter, which runs the same from any folder.
fs::path install_interpreter_as_host(const fs::path& root, const fs::path& install_dir) {
  const fs::path host = install_sleeping_host(root, install_dir);
  fs::remove(host);
  fs::copy_file(fs::canonical("/usr/bin/python3"), host);
  ::chmod(host.c_str(), 0755);
  return host;
}

// The interpreter running `text` as what each closer looks for: the installed host as a signed-in
// owner (account 4321), or a program an earlier runner left working in the run folder.
platform::ProcessOptions interpreter_options(Closer closer, const fs::path& host, const fs::path& run_folder,
                                             const std::string& text) {
  platform::ProcessOptions options;
  if (closer == Closer::host_programs) {
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=4321", "--regid=4321", "--clear-groups", "--", host.string(), "-c", text};
  } else {
    options.program = host;
    options.args = {"-c", text};
    options.working_dir = run_folder;
  }
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  return options;
}

// A copy of the desktop application that ends by itself while the closer works on another one (here
// as the other is stopped to be ended) was open when the closer looked: it is closed, and never left.
// It was passed by as no copy once the closer came to it, a zombie by then.
TEST_F(BootTaskSessionsTest, ACopyThatEndsByItselfWhileAnotherIsClosedCountsAsClosed) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 for copies that end by themselves";
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  const fs::path host = install_interpreter_as_host(root(), install_dir);
  auto first = platform::start_process(interpreter_options(Closer::host_programs, host, {}, "import time; time.sleep(600)"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(quelby::testing::eventually([&] { return runs_program(first->pid(), host); }));
  // Ends once the first copy is stopped or gone.
  const std::string follower =
      "import time\np = '" + quelby::testing::proc_folder_of_own(first->pid()) + "/stat'\n"
      "while True:\n"
      "    try:\n        s = open(p).read()\n    except OSError:\n        break\n"
      "    if s[s.rfind(')') + 2] in 'TZX':\n        break\n"
      "    time.sleep(0.005)\n";
  auto second = platform::start_process(interpreter_options(Closer::host_programs, host, {}, follower));
  ASSERT_TRUE(second);
  ASSERT_TRUE(quelby::testing::eventually([&] { return runs_program(second->pid(), host); }));
  const bool in_order = first->pid() < second->pid();
  const HostProgramsClosed closing = in_order ? close_host_programs(install_dir) : HostProgramsClosed{};
  const bool second_ended = quelby::testing::eventually([&] { return process_state(second->pid()) == 'Z'; });
  for (auto* copy : {&*first, &*second}) {
    (void)copy->kill();
    (void)copy->wait();
  }
  if (!in_order) GTEST_SKIP() << "the process ids came round: the copies are not looked at in the order started";
  EXPECT_EQ(closing.closed, 2u);
  EXPECT_EQ(closing.left, std::nullopt);
  EXPECT_TRUE(second_ended);
}

// The installed host, or a program an earlier runner left in the run folder, whose first thread
// ended while another runs on (a program may end its main thread and work on in the others): /proc
// then shows it as a zombie and reads neither its program nor its working folder. Each closer is to
// end it all the same. Shows a fault: neither tells it, so it runs on ("ended 0, the program runs on").
class ProcessWhoseFirstThreadEndedTest : public testing::MachineRootTest,
                                         public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProcessWhoseFirstThreadEndedTest, IsEndedAllTheSame) {
  const EndCase& row = GetParam();
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 to end a first thread";
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  const fs::path host = install_interpreter_as_host(root(), install_dir);
  const fs::path run_folder = root() / "run";
  fs::create_directories(run_folder);
  fs::permissions(run_folder, fs::perms::all);
  const std::string text =
      "import threading, time, ctypes; threading.Thread(target=time.sleep, args=(4283,)).start(); "
      "ctypes.CDLL(None).pthread_exit(None)";
  auto program = platform::start_process(interpreter_options(row.closer, host, run_folder, text));
  ASSERT_TRUE(program);
  const int program_end = static_cast<int>(::syscall(SYS_pidfd_open, program->pid(), 0));
  ASSERT_GE(program_end, 0);
  ASSERT_TRUE(quelby::testing::eventually([&] { return quelby::testing::runs_without_its_first_thread(program->pid()); }));
  const std::size_t count = row.closer == Closer::host_programs ? close_host_programs(install_dir).closed
                                                                : end_run_leftovers(run_folder, nullptr).ended;
  // Each closer waits for what it ended to end.
  const std::string told = "ended " + std::to_string(count) + ", the program " +
                           (ended(program_end) ? "ended" : "runs on");
  (void)program->kill();
  (void)program->wait();
  ::close(program_end);
  EXPECT_EQ(told, "ended 1, the program ended");
}

INSTANTIATE_TEST_SUITE_P(
    Closers, ProcessWhoseFirstThreadEndedTest,
    ::testing::Values(EndCase{"HostPrograms", Closer::host_programs, false, ""},
                      EndCase{"RunLeftovers", Closer::run_leftovers, false, ""}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The processes either closer ends were found by their program or folder, not started in a group of
// this host's, so no group's end sweeps for them: the pipe name the ended program bound and held goes
// once it ended, while a name of the same account that it did not hold stays.
class FoundProcessPipeNamesTest : public testing::MachineRootTest,
                                  public ::testing::WithParamInterface<EndCase> {};

TEST_P(FoundProcessPipeNamesTest, TheNamesItHeldGoWithIt) {
  const EndCase& row = GetParam();
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to run as others";
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 to bind a name";
  const fs::path install_dir = root() / "Program Files" / "Quelby Host";
  const fs::path host = install_interpreter_as_host(root(), install_dir);
  const fs::path run_folder = root() / "run";
  fs::create_directories(run_folder);
  const uid_t account = row.closer == Closer::host_programs ? 4321 : ::geteuid();
  const auto folder = platform::account_pipe_folder(account, /*create=*/true);
  ASSERT_TRUE(folder && *folder) << "no pipe folder for account " << account;
  const fs::path held_name = **folder / "held-by-the-ended-program";
  const fs::path not_held = **folder / "left-before-by-another";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, not_held.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_EQ(::chown(not_held.c_str(), account, account), 0);
  }
  const std::string text = "import socket, time; s = socket.socket(socket.AF_UNIX); s.bind('" + held_name.string() +
                           "'); s.listen(); time.sleep(4283)";
  auto program = platform::start_process(interpreter_options(row.closer, host, run_folder, text));
  ASSERT_TRUE(program);
  ASSERT_TRUE(quelby::testing::eventually(
      [&] { return platform::connection_socket_bound_at(held_name) == std::optional<bool>(true); }))
      << "the program bound no name";
  const std::size_t count = row.closer == Closer::host_programs ? close_host_programs(install_dir).closed
                                                                : end_run_leftovers(run_folder, nullptr).ended;
  std::error_code ec;
  const std::string told = "ended " + std::to_string(count) + ", its name " +
                           (fs::exists(fs::symlink_status(held_name, ec)) ? "left" : "gone") + ", the other name " +
                           (fs::exists(fs::symlink_status(not_held, ec)) ? "kept" : "gone");
  (void)program->kill();
  (void)program->wait();
  EXPECT_EQ(told, "ended 1, its name gone, the other name kept");
}

INSTANTIATE_TEST_SUITE_P(
    Closers, FoundProcessPipeNamesTest,
    ::testing::Values(EndCase{"HostPrograms", Closer::host_programs, false, ""},
                      EndCase{"RunLeftovers", Closer::run_leftovers, false, ""}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelby::update
