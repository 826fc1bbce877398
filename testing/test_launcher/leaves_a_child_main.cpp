// A stand-in for a test program that ends leaving what it started: it starts a process that holds
// its standard output (as a private X server or a fake does), in a session of its own, says that
// process's pid on its output, and then ends as asked.
//
//   quelby-leaves-a-child child|orphan|ending|many|storm|waking exit CODE|abort|kill-self|wait
//
// `child` leaves its own child; `orphan` leaves a grandchild whose parent ended first (a daemon's
// double start), so that the leftover is no longer below the program at all; `ending` leaves a
// child that ends by itself a moment after the program has ended (a daemon told to stop as its
// test ended); `many` leaves a few thousand children (a test that forked a crowd of workers) and
// says the last one's pid (0 when the machine gives no room for them all); `storm` leaves half as
// many and one more that forks on without end, each of its children ending at once (a test's
// forking threads run past its time), and says that one's pid; `waking` leaves a forker that starts
// to fork once it sees its tree being stopped, writing an "f" on its output for each child, and a
// child of it that keeps sending it SIGCONT, so that a stop of the forker undone is seen in what it
// forked (at most `waking_forks`), and says the forker's pid. `wait` waits until the program is
// signalled.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cstdlib>
#include <string>

namespace {

void say(const std::string& text) { (void)!::write(1, text.data(), text.size()); }

// A process that runs until it is killed, holding the output it inherited.
pid_t start_holder() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  return child;
}

// A holder that ends by itself once the program has ended, after a moment of winding down: long
// enough that a look at the end of the program still finds it running.
pid_t start_ending_holder() {
  const pid_t program = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t end;
    sigemptyset(&end);
    sigaddset(&end, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &end, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0) std::_Exit(1);
    // A program that ended before the signal was asked for sent none.
    int signal = 0;
    if (::getppid() == program) ::sigwait(&end, &signal);
    const timespec winding_down{0, 300'000'000};
    ::nanosleep(&winding_down, nullptr);
    std::_Exit(0);
  }
  return child;
}

// A holder whose parent has ended: the machine (or whoever adopts orphans) is its parent now.
pid_t start_orphan() {
  int line[2];
  if (::pipe(line) != 0) std::_Exit(1);
  if (::fork() == 0) {
    const pid_t grandchild = start_holder();
    (void)!::write(line[1], &grandchild, sizeof grandchild);
    std::_Exit(0);
  }
  pid_t grandchild = -1;
  if (::read(line[0], &grandchild, sizeof grandchild) != sizeof grandchild) std::_Exit(1);
  return grandchild;
}

// Many holders, the number of the last one made; 0 when the machine would not give that many (a
// container's limit of processes), with those made left as they are.
constexpr int crowd = 4000;
pid_t start_crowd(int size = crowd) {
  pid_t last = -1;
  for (int i = 0; i < size; ++i) {
    last = start_holder();
    if (last < 0) return 0;
  }
  return last;
}

// A crowd of half the size and a holder that forks on, reaping each child as it ends at once: the
// forker's pid, 0 when the machine gives no room for them.
pid_t start_storm() {
  if (start_crowd(crowd / 2) == 0) return 0;
  const pid_t forker = ::fork();
  if (forker == 0) {
    ::setsid();
    for (;;) {
      const pid_t child = ::fork();
      if (child == 0) std::_Exit(0);
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
  }
  return forker;
}

// Whether the process /proc shows as `shown` shows stopped.
bool shows_stopped(pid_t shown) {
  const std::string path = "/proc/" + std::to_string(shown) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  const std::string stat(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// A holder that lives until it is killed, and the id /proc shows for it (its own /proc/self link
// read by it); 0 when it could not be told.
pid_t start_holder_shown() {
  int told[2];
  if (::pipe(told) != 0) return 0;
  if (::fork() == 0) {
    char link[32] = {};
    const ssize_t got = ::readlink("/proc/self", link, sizeof link - 1);
    const pid_t shown = got > 0 ? static_cast<pid_t>(std::atoi(link)) : 0;
    (void)!::write(told[1], &shown, sizeof shown);
    for (;;) ::pause();
  }
  pid_t shown = 0;
  return ::read(told[0], &shown, sizeof shown) == sizeof shown ? shown : 0;
}

// A forker and its waker. A holder started first (so that its tree's end reaches it before the
// forker) is the forker's sign: once it shows stopped, the forker forks holders, up to
// `waking_forks`. The waker, started after holders of its own (so that the forker is stopped a
// moment before the waker), sends the forker SIGCONT without end through a pidfd of it. A forker
// stopped and then woken forks on until it is stopped again or killed; one that stays stopped forks
// no more. The program says the forker's pid once the waker sends.
constexpr int waking_forks = 300;
constexpr int holders_between = 8;
pid_t start_waking_forker() {
  const pid_t sign_shown = start_holder_shown();
  if (sign_shown == 0) return 0;
  const pid_t forker = ::fork();
  if (forker == 0) {
    while (!shows_stopped(sign_shown)) {
    }
    for (int forked = 0; forked < waking_forks; ++forked) {
      const pid_t child = ::fork();
      if (child == 0) {
        for (;;) ::pause();
      }
      if (child < 0) break;
      say("f");
    }
    for (;;) ::pause();
  }
  for (int i = 0; i < holders_between; ++i) (void)start_holder();
  int ready[2];
  if (::pipe(ready) != 0) std::_Exit(1);
  if (::fork() == 0) {
    // The forker is the program's child, not reaped while the program waits for this word.
    const int woken = static_cast<int>(::syscall(SYS_pidfd_open, forker, 0));
    if (woken < 0) std::_Exit(1);
    (void)!::write(ready[1], "s", 1);
    for (;;) (void)::syscall(SYS_pidfd_send_signal, woken, SIGCONT, nullptr, 0);
  }
  char sends = 0;
  return ::read(ready[0], &sends, 1) == 1 ? forker : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string left = argv[1];
  const std::string end = argv[2];
  say("left " + std::to_string(left == "orphan"   ? start_orphan()
                            : left == "ending" ? start_ending_holder()
                            : left == "many"   ? start_crowd()
                            : left == "storm"  ? start_storm()
                            : left == "waking" ? start_waking_forker()
                                               : start_holder()) +
      "\n");
  // An abort's core would only take the disk.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (end == "exit" && argc > 3) std::_Exit(std::atoi(argv[3]));
  if (end == "abort") std::abort();
  if (end == "kill-self") ::raise(SIGKILL);
  if (end == "wait") {
    for (;;) ::pause();
  }
  return 2;
}
