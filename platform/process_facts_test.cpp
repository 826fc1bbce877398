#include "platform/process_facts.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/pid_namespace.hpp"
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
    ::kill(child, SIGKILL);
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
      ::kill(first, SIGKILL);
      ::waitpid(first, nullptr, 0);
      if (!held) return "the first was not held";
      const pid_t next = quelby::testing::child_at_id(first);
      if (next <= 0) return "no process could take the id";
      std::string told = held->still_the_one() ? "the one" : "not the one";
      told += held->signal(SIGKILL) ? ", signalled" : ", not signalled";
      told += held->ended_by(std::chrono::steady_clock::now()) ? ", ended" : ", running";
      int status = 0;
      told += ::waitpid(next, &status, WNOHANG) == 0 ? "; the next runs on" : "; the next ended";
      ::kill(next, SIGKILL);
      ::waitpid(next, nullptr, 0);
      return told;
    });
    const std::string said = inside.line();
    if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
    if (said == "no process could take the id") GTEST_SKIP() << said << " " << row.where;
    EXPECT_EQ(said, "not the one, not signalled, ended; the next runs on");
  }
}

}  // namespace
}  // namespace quelby::platform
