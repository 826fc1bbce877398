#include "testing/forked_child.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

bool machine_can(const std::function<bool()>& prepare, ChildRuns runs) {
  return run_in_forked_child(prepare, [] { return 0; }, runs) == 0;
}

bool private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace quelby::testing
