#include "testing/signalled_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/eventually.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

// A child of this process that forks a grandchild, which tells its number once it will end with
// the child; both wait. The grandchild is ended through a hold, then the child.
struct ChildWithAGrandchild {
  pid_t child = -1;
  pid_t grandchild = -1;
  ChildWithAGrandchild() {
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return;
    child = fork_test_child(ChildRuns::test_code);
    if (child == 0) {
      const pid_t parent = ::getpid();
      const pid_t below = fork_test_child(ChildRuns::test_code);
      if (below == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
        const pid_t self = ::getpid();
        (void)!::write(told[1], &self, sizeof self);
        for (;;) ::pause();
      }
      for (;;) ::pause();
    }
    ::close(told[1]);
    if (child > 0 && ::read(told[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
    ::close(told[0]);
  }
  ~ChildWithAGrandchild() {
    if (child <= 0) return;
    (void)SignalledProcess::child_of(grandchild, child).signal(SIGKILL);
    (void)SignalledProcess::own_child(child).signal(SIGKILL);
    (void)::waitpid(child, nullptr, 0);
  }
};

// Only a number known to name the process meant is held, and only what is held is ever sent a
// signal: this process's own child until it is reaped, a child of such a child told by its
// number, a process started since such a child by the number it told. A number of a process that
// is none of these (this process's parent, a grandchild named as a child, a child reaped, a
// process started before the child it is said to be below) is not held, and the probe (signal 0)
// reaches nothing.
TEST(SignalledProcess, OnlyANumberKnownToNameTheProcessMeantIsHeld) {
  // A start is told in the kernel's clock ticks (10 ms): this process's parent, the launcher's
  // keeper that started it a moment before on an idle machine, can share a tick with the child made
  // here, and then nothing tells that it started before the child. The family is made again until
  // its child starts in a later tick, so that the parent's row asks what it means to.
  const auto start_of = [](pid_t own) {
    return platform::process_start_ticks(platform::shown_id_of_own(own, platform::proc_table_view()));
  };
  const auto parent_start = start_of(::getppid());
  ASSERT_TRUE(parent_start) << "this process's parent's start cannot be read";
  std::optional<ChildWithAGrandchild> made;
  ASSERT_TRUE(eventually([&] {
    made.emplace();
    const auto child_start = made->child > 0 ? start_of(made->child) : std::nullopt;
    return child_start && *child_start > *parent_start;
  })) << "no child of this process started in a later tick than its parent";
  const ChildWithAGrandchild& family = *made;
  ASSERT_GT(family.child, 0);
  ASSERT_GT(family.grandchild, 0);
  const pid_t reaped = fork_test_child(ChildRuns::test_code);
  if (reaped == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
  struct Row {
    const char* what;
    SignalledProcess held;
    bool holds;
  };
  Row rows[] = {
      {"this process's own child", SignalledProcess::own_child(family.child), true},
      {"a child of this process's child", SignalledProcess::child_of(family.grandchild, family.child), true},
      {"a child of this process", SignalledProcess::child_of(family.child, ::getpid()), true},
      {"this process's parent as its child", SignalledProcess::own_child(::getppid()), false},
      {"a grandchild as this process's child", SignalledProcess::own_child(family.grandchild), false},
      {"a grandchild as a child of this process", SignalledProcess::child_of(family.grandchild, ::getpid()), false},
      {"a child as a child of its own child", SignalledProcess::child_of(family.child, family.grandchild), false},
      {"a child reaped", SignalledProcess::own_child(reaped), false},
      {"a grandchild as one started since this process's child",
       SignalledProcess::started_since(family.grandchild, family.child), true},
      {"this process's parent as one started since its child", SignalledProcess::started_since(::getppid(), family.child),
       false},
      {"a grandchild as one started since a child reaped", SignalledProcess::started_since(family.grandchild, reaped),
       false},
      {"a child as one started since its own child", SignalledProcess::started_since(family.child, family.grandchild),
       false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.held.holds(), row.holds) << row.what;
    EXPECT_EQ(row.held.signal(0), row.holds) << row.what;
  }
  // A stop through the hold reaches the child, as its parent sees.
  ASSERT_TRUE(rows[0].held.signal(SIGSTOP));
  int status = 0;
  ASSERT_EQ(::waitpid(family.child, &status, WUNTRACED), family.child);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(rows[0].held.signal(SIGCONT));
}

}  // namespace
}  // namespace quelby::testing
