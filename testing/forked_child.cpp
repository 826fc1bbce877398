/*
 * Forks a child, runs a preparation and then the work in it, and turns its wait status into one
 * number. Each child branch ends in `_exit`, so the test's exit handlers and buffered output do
 * not run twice.
 */
#include "testing/forked_child.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testing/checked_signals.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {

int run_in_forked_child(const std::function<bool()>& prepare, const std::function<int()>& work, ChildRuns runs) {
  pid_t pid = fork_test_child(runs);
  if (pid < 0) return 91;
  if (pid == 0) {
    if (!prepare()) ::_exit(prepare_failed);
    ::_exit(work());
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return 92;
  }
  // Only the low eight bits of an exit code arrive: work answering 256 reads as 0. A child ended
  // by SIGKILL (9) gives 137.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

int run_in_forked_child_until(const std::function<bool()>& prepare, const std::function<int()>& work,
                              const std::function<bool()>& given_up, std::chrono::milliseconds limit) {
  pid_t pid = fork_test_child(ChildRuns::test_code);
  if (pid < 0) return 91;
  if (pid == 0) {
    if (::setpgid(0, 0) != 0 || !prepare()) ::_exit(prepare_failed);
    ::_exit(work());
  }
  // Also from this side, so that the group exists before it may be killed.
  (void)::setpgid(pid, pid);
  int raw = 0;
  pid_t waited = 0;
  const bool ended = eventually([&] {
    waited = ::waitpid(pid, &raw, WNOHANG);
    // WNOHANG answers 0 while the child runs, so `given_up` is not asked once it has been reaped.
    return waited > 0 || (waited < 0 && errno != EINTR) || given_up();
  }, limit);
  if (ended && waited == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Giving up leaves `waited` at 0 and falls through to the kill.
  if (ended && waited < 0) return 92;
  // Still this process's child, unreaped: its group's number is its own.
  (void)signal_own_childs_group(pid, SIGKILL);
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return child_did_not_end;
}

bool machine_can(const std::function<bool()>& prepare, ChildRuns runs) {
  return run_in_forked_child(prepare, [] { return 0; }, runs) == 0;
}

bool private_mount_namespace() {
  // The unshare must succeed first, or the remount would change the caller's own namespace;
  // without the remount, shared mounts would still propagate out.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace quelby::testing
