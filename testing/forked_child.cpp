#include "testing/forked_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testing/quiet_fork.hpp"

namespace quelby::testing {

int run_in_forked_child(const std::function<bool()>& prepare, const std::function<int()>& work) {
  pid_t pid = fork_with_other_threads_asleep();
  if (pid < 0) return 91;
  if (pid == 0) {
    if (!prepare()) ::_exit(90);
    ::_exit(work());
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return 92;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace quelby::testing
