// A child forked while other threads of the test process run holds a copy of every lock those
// threads held at that moment, and nobody in the child ever lets one go: the sanitizer's allocator
// takes none of its locks across a fork, so a child that allocates after such a fork can wait for
// ever, and the test with it (a second start of the single-instance test did, on a loaded machine).
// Which threads run is known only when the test runs (a listener of the code under test, a
// fixture's server, a pump), so the check is made at the fork by testing/test_fork.hpp's
// fork_test_child. This test reads the test sources and fails at a fork made any other way, and
// at a child said to make only system calls (forked beside threads without the check) unless the
// place is listed with why. A child of the test's code forked once the other threads sleep is not
// proven safe (a thread may wake, or sleep holding a lock of its own), so each such site is also
// counted: one more, even in a listed file, fails.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::AllowedPlaces;

// The forks made without the check, and the children forked beside threads, each with why.
const AllowedPlaces allowed = {
    {{"testing/test_fork.hpp", "const pid_t child = ::fork();"}, "the one fork of the tests, after its check"},
    {{"testing/pid_namespace.hpp", "#ifdef SYS_clone3"}, "child_at_ids's clone3, named by the guard's reading"},
    {{"testing/pid_namespace.hpp", "const long child = ::syscall(SYS_clone3, &args, sizeof args);"},
     "child_at_ids: a child that takes chosen ids in two namespaces, which only clone3 can ask for; it only "
     "pauses until killed, system calls alone, and its one caller is the first process of its namespace, which "
     "runs no other thread"},
    {{"testing/test_child/test_child_main.cpp", "::fork()"},
     "the test child is a program of its own, started by the tests with exec, that runs no thread"},
    {{"testing/test_launcher/test_launcher_main.cpp", "const pid_t child = ::fork();"},
     "the test launcher is a program of its own that runs no thread; its child only puts its signals back "
     "and execs the test"},
    {{"testing/test_launcher/test_launcher_main.cpp", "const pid_t keeper = ::fork();"},
     "the test launcher is a program of its own that runs no thread; its child, the keeper, runs none either"},
    {{"testing/test_launcher/leaves_a_child_main.cpp", "::fork()"},
     "the launcher's fixture is a program of its own that runs no thread; its children only pause, or fork "
     "one that pauses and end"},
    {{"platform/process_test.cpp", "const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);"},
     "the forking threads of ForkingMeanwhile stand for other code forking beside a start: each child makes "
     "plain system calls only (a close, a read of its release pipe) and ends with _exit"},
    {{"testing/paused_process.hpp", "ChildRuns::system_calls"}, "the child only pauses until it is killed"},
    {{"platform/process_attack_test.cpp", "ChildRuns::system_calls"},
     "a child forked beside a thread asking for the key: it asks for its own key (plain calls: a pidfd, an ioctl, "
     "a stat) and writes it to a pipe, then ends"},
    {{"platform/process_namespace_test.cpp", "ChildRuns::system_calls"},
     "the child only reads its release pipe and ends with _exit"},
    {{"testing/kills_at_exit_test.cpp", "ChildRuns::system_calls"}, "the child only pauses until its hold kills it"},
    {{"testing/alone_in_own_process_test.cpp", "ChildRuns::system_calls"},
     "the child only execs the shell that waits while the outer test runs"},
    {{"host/foundation/signal_records_test.cpp", "ChildRuns::system_calls"},
     "the child only ends at once: its id is a writer that is gone"},
    {{"platform/process_test.cpp", "const pid_t copy = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);"},
     "a fork of a job's holder that keeps every descriptor the holder had: it only reads its release pipe "
     "until the test lets it go, and ends with _exit"},
    {{"platform/process_test.cpp", "const pid_t program = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);"},
     "a program of a gone holder's job left in its group: the child only execs sleep, or ends with _exit"},
    {{"testing/held_port.hpp", "ChildRuns::system_calls"},
     "the child takes its account, binds, reports the port and reads its hold pipe: system calls and _exit only"},
    {{"testing/display_programs.hpp", "ChildRuns::system_calls"},
     "fork_child_ending_with_test: its child asks to end with the test and looks at its parent, then its callers "
     "(the display servers, the window manager, the compositors) set a descriptor up and exec at once, their "
     "arguments made before the fork, or only count (the consent tests' busy loops)"},
    {{"testing/test_fork.hpp", "runs == ChildRuns::test_code_beside_idle_threads"}, "the helper's own test of the mode"},
    {{"testing/test_fork_test.cpp", ""}, "the helper's own tests of each mode"},
    {{"testing/file_faults/file_faults_test.cpp", "ChildRuns::test_code_beside_idle_threads"},
     "the kill checks' own test of a scope that says its fakes serve beside the kills"},
    // Children of the test's code forked beside threads no held child could be forked before (a
    // fixture's, or the code under test's that the test is about): each is forked once every other
    // thread sleeps in the kernel, and each is counted in sites_beside_idle_threads below.
    {{"host/cell/cell_runtime_follow_test.cpp", "ChildRuns::test_code_beside_idle_threads"},
     "the follow's kill walk switches beside the stand-in Cell and the follow's own threads, started before the "
     "body"},
    {{"host/packs/runtime_pack_test.cpp", "ChildRuns::system_calls"},
     "the other account's child opens and renames names made before the fork"},
    {{"host/packs/voice_supervisor_test.cpp", "ChildRuns::system_calls"},
     "the IPv6-only stranger takes its account, binds, tells and pauses: system calls only"},
    {{"testing/foreign_listener.cpp", "ChildRuns::system_calls"},
     "the foreign listener serves from a static record and answers made before the fork, with system calls only"},
    {{"host/cell/cell_recovery_test.cpp", "ChildRuns::system_calls"},
     "the other process opens and locks a path made before the fork"},
    {{"host/cell/supervisor_install_test.cpp", "ChildRuns::system_calls"},
     "the live installer stand-in execs a sleep at once, its arguments made before the fork"},
    {{"host/service/macos_host_service_test.cpp", "ChildRuns::system_calls"},
     "the probe without a descriptor lowers its limit, makes a socket, binds and ends with _exit: system calls only"},
    {{"host/computers/lume_vm_test.cpp", "ChildRuns::system_calls"},
     "the stand-in process takes its account and execs, its name and arguments made before the fork"},
    {{"host/clients/sign_in_test.cpp", "ChildRuns::system_calls"},
     "another account's calls and flood connect, send, read and close, their requests made before the fork and "
     "the flood's connections kept on its stack"},
    {{"sorvaned/internal/dataplane_test.cpp", "ChildRuns::system_calls"},
     "the process that takes the gone engine's id beside the daemon's threads only pauses until it is killed"},
    {{"sorvaned/cmd/run_test.cpp", "ChildRuns::system_calls"},
     "the port holder takes its account, binds and pauses; the daemon's starter without socket diagnostics sets "
     "its descriptors and filter and execs, its arguments and environment made before the fork: system calls only"},
    {{"sorvaned/cmd/run_test.cpp", "testing::ChildRuns::system_calls)) \\"},
     "the look for a private mount namespace: an unshare and a mount, then the child ends"},
    {{"host/computers/linux_image_archive_test.cpp", "ChildRuns::system_calls"},
     "the look at whether the machine gives a private mount namespace: an unshare and a mount, then the end"},
    {{"consent-prompt/consent_program_test.cpp", "ChildRuns::system_calls"},
     "the prompt's starter sets descriptors up and execs, its environment and arguments made before the fork"},
    {{"platform/environment_test.cpp", "ChildRuns::test_code_beside_idle_threads"},
     "a fork beside a thread that holds the environment, or changes it, is what the tests are about: the child "
     "reads and changes its own environment and execs"},
    {{"panestream-helper/pixels_test.cpp", "ChildRuns::test_code_beside_idle_threads"},
     "a fork beside the conversions' own helper thread is what the test is about: the child converts on its own"},
    {{"platform/process_test.cpp", "::syscall(SYS_clone3, &args, sizeof args)"},
     "fork_as forks with a chosen process id, which fork() cannot; it asks may_fork_test_child first"},
};

// How many children of the test's code each file forks beside idle threads: a new one is a fork to
// move before its threads, not one more line a file's entry above lets pass.
const std::map<std::string, int> sites_beside_idle_threads = {
    {"testing/test_fork.hpp", 1},  // the helper's own look at the mode
    {"testing/file_faults/file_faults_test.cpp", 1},  // the kill checks' own test of the scope
    {"host/cell/cell_runtime_follow_test.cpp", 1},
    {"panestream-helper/pixels_test.cpp", 1},
    {"platform/environment_test.cpp", 2},
};

constexpr const char* beside_idle_threads = "ChildRuns::test_code_beside_idle_threads";

// Whether the code has a child forked beside running threads: one of system calls only, or one of
// the test's code beside idle threads on purpose.
bool forks_beside_threads(const std::string& code) {
  return code.find("ChildRuns::system_calls") != std::string::npos || code.find(beside_idle_threads) != std::string::npos;
}

// The numbers (from 1) of the lines that fork without the check or fork beside threads.
std::vector<std::size_t> unchecked_forks(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (quelby::testing::forks_a_child(code) || forks_beside_threads(code))
      found.push_back(n + 1);
  }
  return found;
}

TEST(ForksBesideThreads, TheReadingFindsEveryForkMadeWithoutTheCheck) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(unchecked_forks, {
           Case{"a raw fork, a qualified one, one with a space, _Fork and vfork",
                "  pid_t child = fork();\n"
                "  const pid_t child = ::fork();\n"
                "  if (fork () == 0) _exit(0);\n"
                "  pid_t quick = ::_Fork();\n"
                "  pid_t v = vfork();\n",
                {1, 2, 3, 4, 5}},
           Case{"the system call itself",
                "  long child = ::syscall(SYS_clone, SIGCHLD, 0);\n"
                "  long other = syscall(SYS_fork);\n",
                {1, 2}},
           Case{"through the checked helper, for the test's code",
                "  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);\n"
                "  quelby::testing::HeldChild second([&] { return start(); });\n"
                "  KillChildrenRun kills_{ChildRuns::test_code_with_fakes_paused};\n",
                {}},
           Case{"beside threads, which must be listed, also through a helper that forks",
                "  const pid_t child = fork_test_child(ChildRuns::system_calls);\n"
                "  const pid_t child = fork_test_child(ChildRuns::test_code_beside_idle_threads);\n"
                "  run_as_account(uid, [&] { return ::rename(a, b); }, quelby::testing::ChildRuns::system_calls);\n",
                {1, 2, 3}},
           Case{"a fork named in a comment or a text, and names that only hold the word",
                "  // no fork() here\n"
                "  ADD_FAILURE() << \"the fork() failed\";\n"
                "  const bool forked = forked_child();\n"
                "  std::string fork_point(\"x\");\n",
                {}},
       });
}

TEST(ForksBesideThreads, EveryTestForksThroughTheCheckAtTheFork) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, unchecked_forks, allowed,
      "forks in test code made without testing::fork_test_child's check of the threads that run, or children "
      "forked beside threads (fork through testing/test_fork.hpp; fork before the threads start with "
      "testing::HeldChild; list a child that makes only system calls until it execs or ends with why)");
}

TEST(ForksBesideThreads, OnlyTheCountedSitesForkTheTestsCodeBesideIdleThreads) {
  quelby::testing::AllowedPlaces each_file;
  for (const auto& [file, count] : sites_beside_idle_threads) each_file[{file, beside_idle_threads}] = "counted";
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, each_file, [](const std::vector<std::string>& lines) {
    std::vector<std::size_t> found;
    for (std::size_t n = 0; n < lines.size(); ++n)
      if (quelby::testing::code_outside_texts(lines[n]).find(beside_idle_threads) != std::string::npos) found.push_back(n + 1);
    return found;
  });
  std::map<std::string, int> counted;
  for (const auto& [place, hits] : reading.allowed_hits) counted[place.first] = hits;
  EXPECT_EQ(counted, sites_beside_idle_threads)
      << "fork the child before the threads start (testing::HeldChild, told what it needs at its release), or make "
         "it only system calls until it execs or ends";
  std::string unlisted;
  for (const auto& place : reading.found) unlisted += "  " + place + "\n";
  EXPECT_TRUE(reading.found.empty()) << "children of the test's code forked beside idle threads in files not counted:\n"
                                     << unlisted;
}

}  // namespace
