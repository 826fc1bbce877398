// A sandbox that refuses pidfd_open with EPERM, as a container's filter of the system calls it does
// not know does: set on the calling process (and everything it starts from then on) for tests of
// what the code does where the kernel has pidfds but the process may not open them.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace quelby::testing {

// Sets `filter` on the calling process (and everything it starts from then on): whether it was
// set (it cannot be taken off again).
template <std::size_t Steps>
inline bool set_system_call_filter(sock_filter (&filter)[Steps]) {
  sock_fprog program{static_cast<unsigned short>(Steps), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether the filter was set (it cannot be taken off again).
inline bool refuse_pidfd_open_with_eperm() {
#ifdef SYS_pidfd_open
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return set_system_call_filter(filter);
#else
  return false;
#endif
}

// Also refuses a socket's peer's pidfd (SO_PEERPIDFD) as a kernel before it knew the option does
// (ENOPROTOOPT): no pidfd may be had by either route then. False when the filter was not set.
inline bool refuse_every_pidfd() {
#if defined(SYS_pidfd_open) && defined(SYS_getsockopt)
  constexpr unsigned peer_pidfd = 77;  // SO_PEERPIDFD, where the headers are older
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getsockopt, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args[2]))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, peer_pidfd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOPROTOOPT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return set_system_call_filter(filter);
#else
  return false;
#endif
}

}  // namespace quelby::testing
