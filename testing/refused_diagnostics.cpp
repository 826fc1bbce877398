/*
 * Installs a seccomp filter that fails netlink socket creation, and does so in a forked child
 * because a filter cannot be taken off again.
 */
#include "testing/refused_diagnostics.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "testing/forked_child.hpp"

namespace quelby::testing {

bool refuse_socket_diagnostics() {
#if defined(__x86_64__)
  constexpr unsigned architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned architecture = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // Jump offsets count instructions to skip: a call other than socket skips 3 and lands on the
  // last ALLOW. The architecture is compared first because system call numbers differ between
  // architectures.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  // Must come before the filter: without this flag the kernel refuses one from a process lacking
  // CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

int run_without_socket_diagnostics(const std::function<int()>& work, ChildRuns runs) {
  // Setup also tries a netlink socket, so a filter that installs but does not block counts as
  // failed setup.
  return run_in_forked_child(
      [] { return refuse_socket_diagnostics() && ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, 0) < 0; }, work, runs);
}

}  // namespace quelby::testing
