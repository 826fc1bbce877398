#include "testing/checked_signals.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/pid_namespace.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

enum class Sent { by_own_child, by_own_childs_group, held_and_checked };
enum class Target { runs, came_round };

const char* name_of(Sent sent) {
  switch (sent) {
    case Sent::by_own_child: return "signal_own_child";
    case Sent::by_own_childs_group: return "signal_own_childs_group";
    case Sent::held_and_checked: return "signal_if_child_of";
  }
  return "";
}

// What ended a process this one reaped: "signal N", "code N".
std::string end_of(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "code " + std::to_string(WEXITSTATUS(status));
}

// The test's own child is signalled while it runs; once it ended and was reaped here and its number
// came round to a process of another parent (leading a group of that number), the same call
// signals nothing, whatever way it takes: a plain kill by that number would end the taker.
std::optional<std::string> one_case(Sent sent, Target target) {
  if (!mount_a_proc_of_its_own()) return std::nullopt;
  const pid_t first = fork_test_child(ChildRuns::test_code);
  if (first == 0) {
    (void)::setpgid(0, 0);
    for (;;) ::pause();
  }
  if (first < 0) return "fork";
  (void)::setpgid(first, first);
  // The check a number from outside gets here: held, it is still this process's child.
  const auto send = [&](pid_t number) {
    switch (sent) {
      case Sent::by_own_child: return signal_own_child(number, SIGKILL);
      case Sent::by_own_childs_group: return signal_own_childs_group(number, SIGKILL);
      case Sent::held_and_checked: return signal_if_child_of(number, ::getpid(), "", SIGKILL);
    }
    return false;
  };
  if (target == Target::runs) {
    const bool went = send(first);
    int status = 0;
    if (!went) (void)signal_own_child(first, SIGTERM);
    ::waitpid(first, &status, 0);
    return std::string(went ? "sent" : "not sent") + "; it ended by " + end_of(status);
  }
  (void)signal_own_child(first, SIGTERM);
  ::waitpid(first, nullptr, 0);
  // Another parent's child takes the number and leads a group of it; its parent tells how it ended
  // once asked to end it with SIGTERM (a SIGKILL sent before would have ended it first).
  int placed[2], release[2];
  if (::pipe(placed) != 0 || ::pipe(release) != 0) return "pipe";
  const pid_t other_parent = fork_test_child(ChildRuns::test_code);
  if (other_parent == 0) {
    ::close(placed[0]);
    ::close(release[1]);
    const pid_t taker = child_at_id(first);
    if (taker > 0) (void)::setpgid(taker, taker);
    const char told = taker > 0 && ::getpgid(taker) == taker ? 'y' : 'n';
    (void)!::write(placed[1], &told, 1);
    if (taker <= 0) ::_exit(70);
    char byte = 0;
    (void)!::read(release[0], &byte, 1);
    (void)signal_own_child(taker, SIGTERM);
    int status = 0;
    ::waitpid(taker, &status, 0);
    ::_exit(WIFSIGNALED(status) ? WTERMSIG(status) : 71);
  }
  ::close(placed[1]);
  ::close(release[0]);
  char told = 0;
  const bool taken = ::read(placed[0], &told, 1) == 1 && told == 'y';
  ::close(placed[0]);
  const bool went = taken && send(first);
  ::close(release[1]);
  int status = 0;
  ::waitpid(other_parent, &status, 0);
  if (!taken) return "no process could take the number";
  return std::string(went ? "sent" : "not sent") + "; the taker ended by signal " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

TEST(CheckedSignals, AKillByANumberReachesTheTestsOwnProcessAndNothingThatTookTheNumberAfterIt) {
  struct Row {
    Sent sent;
    Target target;
    std::string expected;
  };
  const Row rows[] = {
      {Sent::by_own_child, Target::runs, "sent; it ended by signal 9"},
      {Sent::by_own_child, Target::came_round, "not sent; the taker ended by signal 15"},
      {Sent::by_own_childs_group, Target::runs, "sent; it ended by signal 9"},
      {Sent::by_own_childs_group, Target::came_round, "not sent; the taker ended by signal 15"},
      {Sent::held_and_checked, Target::runs, "sent; it ended by signal 9"},
      {Sent::held_and_checked, Target::came_round, "not sent; the taker ended by signal 15"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(name_of(row.sent)) + (row.target == Target::runs ? ", running" : ", come round"));
    NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                             [&] { return one_case(row.sent, row.target); });
    const std::string said = inside.line();
    if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own can be made here";
    if (said == "no process could take the number") GTEST_SKIP() << said << " (no next id can be set here)";
    EXPECT_EQ(said, row.expected);
  }
}

}  // namespace
}  // namespace quelby::testing
