// Listening sockets of another account for the benchmarks that show a lookup costs nothing of what
// other accounts hold: children that drop to that account (their descriptor limit raised), each
// make their share of listeners and hold them until the crowd ends.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace quelby::bench {

class ListenersOfAnotherAccount {
 public:
  // `listen_one(holder, k)` makes the k-th listener of that holder in the child and leaves it open;
  // false ends the child and the start fails. True once every holder made all its listeners.
  bool start(uid_t account, int holders, int per_holder, const std::function<bool(int, int)>& listen_one) {
    int held[2];
    if (::pipe2(held, O_CLOEXEC) != 0) return false;
    hold_ = held[1];
    bool made = true;
    for (int index = 0; index < holders && made; ++index) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return false;
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(ready[0]);
        ::close(held[1]);
        hold(account, index, per_holder, listen_one, ready[1], held[0]);
      }
      ::close(ready[1]);
      if (child < 0) made = false;
      if (child > 0) children_.push_back(child);
      char done = 0;
      made = made && ::read(ready[0], &done, 1) == 1;
      ::close(ready[0]);
    }
    ::close(held[0]);
    return made;
  }

  ~ListenersOfAnotherAccount() {
    if (hold_ >= 0) ::close(hold_);
    for (pid_t child : children_) {
      int status = 0;
      ::waitpid(child, &status, 0);
    }
  }

 private:
  [[noreturn]] static void hold(uid_t account, int index, int per_holder, const std::function<bool(int, int)>& listen_one,
                                int ready, int held) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(1);
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(account, account, account) != 0 || ::setresuid(account, account, account) != 0)
      ::_exit(1);
    for (int k = 0; k < per_holder; ++k) {
      if (!listen_one(index, k)) ::_exit(2);
    }
    char done = 1;
    if (::write(ready, &done, 1) != 1) ::_exit(3);
    char nothing = 0;
    while (::read(held, &nothing, 1) > 0) {
    }
    ::_exit(0);
  }

  std::vector<pid_t> children_;
  int hold_ = -1;
};

}  // namespace quelby::bench
