// Runs one test program (or a test's command) as its child and, once it has ended, ends everything
// it started that still runs, then exits as the test did.
//
// A test that dies without its tear-down (a sanitizer's report, an abort, an uncaught exception, a
// signal) leaves what it started running: a private X server, a window manager, fakes, daemons.
// Those hold the output pipe of the test's runner, which then waits for that pipe to close and
// counts the test as timed out although it had ended at once; and they run on beside later tests.
// So the launcher adopts every orphan below it (a child subreaper) and, when the test ends, kills
// whatever is left below it and reaps it, so the pipe closes with the test's own end.
//
//   quelby-test-launcher PROGRAM [ARGUMENTS...]
//
// PROGRAM is looked up on PATH when it holds no slash. The test keeps the launcher's arguments,
// environment, descriptors, process group and session. SIGTERM, SIGINT, SIGHUP and SIGQUIT sent
// to the launcher are passed on to the test (a terminal's, which reaches the test's group too, is
// not sent twice). The launcher exits with the test's code, or ends by the signal that ended it.
//
// When the runner kills the launcher at a test's time limit, it kills the launcher's whole tree of
// descendants, which holds everything the test started: the launcher adopts what would otherwise
// be handed to the machine's first process. Should the launcher be killed alone, the test is killed
// with it (its parent-death signal).
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/proc_files.hpp"
#include "platform/quiet_writes.hpp"

namespace {

constexpr int forwarded_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// What the launcher exits with when it could not run the test at all (as a shell does).
constexpr int could_not_start = 127;
constexpr int usage_error = 2;

volatile sig_atomic_t test_pid = 0;

void forward(int signal, siginfo_t* info, void*) {
  // A terminal's signal goes to its whole foreground group, the test included.
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  if (test_pid > 0) ::kill(test_pid, signal);
}

// A line on the launcher's standard error; a reader that has gone changes nothing of its end.
void say(const std::string& text) {
  (void)quelby::platform::write_all_without_sigpipe(2, "quelby-test-launcher: " + text + "\n");
}

// The name /proc gives the process, for the launcher's report.
std::string name_of(pid_t pid) {
  char text[64];
  const std::size_t got = quelby::platform::read_proc_file(quelby::platform::proc_path(pid, "comm").text, text, sizeof text);
  std::string name(text, got);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// How /proc shows this process: its id there, and how many ids its NSpid line gives it (1 where /proc
// is this PID namespace's own, more under an outer namespace's, 0 when it cannot be read). A test run
// in a PID namespace of its own whose /proc was not mounted anew (a container started without one)
// has getpid() name another process there: the children of that one are not the test's, and under
// the first of the namespace, getpid() 1, they are every process of the machine.
constexpr int most_nesting = 33;
struct ProcView {
  pid_t self = 0;
  int depth = 0;
};

int ids_of(pid_t shown, unsigned long long (&ids)[most_nesting]) {
  char text[2048];
  const std::size_t got = quelby::platform::read_proc_file(quelby::platform::proc_path(shown, "status").text, text, sizeof text);
  return quelby::platform::numbers_after(text, got, "NSpid:", ids, most_nesting);
}

ProcView proc_view() {
  unsigned long long ids[most_nesting];
  const int depth = ids_of(0, ids);
  if (depth <= 1) return {::getpid(), depth};
  return {static_cast<pid_t>(ids[0]), depth};
}

// The id this process's kill() takes for the process /proc shows as `shown`: the same where /proc is
// this namespace's own; under an outer one its id at this namespace's depth (a process below this
// one is of this namespace or one inside it); 0 when it cannot be told.
pid_t own_id(pid_t shown, const ProcView& view) {
  if (view.depth <= 1) return shown;
  unsigned long long ids[most_nesting];
  if (ids_of(shown, ids) < view.depth) return 0;
  return static_cast<pid_t>(ids[view.depth - 1]);
}

// Every process below this one now (by the ids /proc shows), parents before their children, each with
// whether it ended.
std::vector<std::pair<pid_t, bool>> descendants(const ProcView& view) {
  std::map<pid_t, std::vector<std::pair<pid_t, bool>>> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const auto pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // One that ended meanwhile cannot be read, and has nothing left to end.
    quelby::platform::StatBrief brief;
    if (quelby::platform::read_stat_brief(pid, brief) && brief.parent > 0) children[brief.parent].push_back({pid, brief.ended()});
  }
  ::closedir(proc);
  std::vector<std::pair<pid_t, bool>> found;
  std::vector<pid_t> next{view.self};
  std::set<pid_t> seen{view.self};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (const auto& child : children[parent]) {
      if (!seen.insert(child.first).second) continue;
      found.push_back(child);
      next.push_back(child.first);
    }
  }
  return found;
}

// Kills whatever is left below the launcher and reaps it, until nothing is: a process killed while
// it forked, or whose parent was killed first, is adopted by the launcher and found again.
void end_what_is_left() {
  std::map<pid_t, std::string> ended;
  const ProcView view = proc_view();
  for (;;) {
    const auto left = descendants(view);
    for (const auto& [pid, zombie] : left) {
      if (zombie) continue;
      const pid_t here = own_id(pid, view);
      if (here <= 1) continue;
      if (!ended.count(pid)) ended[pid] = name_of(pid);
      ::kill(here, SIGKILL);
    }
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, left.empty() ? WNOHANG : 0);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) break;  // no child is left
    if (reaped == 0 && left.empty()) {
      // A child not in /proc yet (or a process table this launcher cannot read): wait for it.
      if (::waitpid(-1, &status, 0) < 0 && errno != EINTR) break;
    }
  }
  if (ended.empty()) return;
  std::string names;
  for (const auto& [pid, name] : ended) names += " " + (name.empty() ? std::string("?") : name) + " (" + std::to_string(pid) + ")";
  say("ended " + std::to_string(ended.size()) + " process(es) the test left running:" + names);
}

// Ends the launcher as the test ended: with its code, or by its signal.
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  // The test left its own core, if any; the launcher's would only take the disk.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(signal, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // a signal whose default is not to end the process
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    say("usage: quelby-test-launcher PROGRAM [ARGUMENTS...]");
    return usage_error;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) say(std::string("cannot adopt orphans: ") + std::strerror(errno));

  sigset_t forwarded;
  sigset_t before;
  sigemptyset(&forwarded);
  for (const int signal : forwarded_signals) sigaddset(&forwarded, signal);
  // Held until the test's pid is known, so that none is lost in between.
  ::sigprocmask(SIG_BLOCK, &forwarded, &before);
  struct sigaction passing {};
  passing.sa_sigaction = forward;
  passing.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&passing.sa_mask);
  struct sigaction previous[std::size(forwarded_signals)] {};
  for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) ::sigaction(forwarded_signals[i], &passing, &previous[i]);

  const pid_t launcher = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    say(std::string("cannot start ") + argv[1] + ": " + std::strerror(errno));
    return could_not_start;
  }
  if (child == 0) {
    for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) ::sigaction(forwarded_signals[i], &previous[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launcher) std::_Exit(could_not_start);
    ::execvp(argv[1], argv + 1);
    say(std::string("cannot run ") + argv[1] + ": " + std::strerror(errno));
    std::_Exit(could_not_start);
  }
  test_pid = child;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);

  int status = 0;
  for (;;) {
    int reaped_status = 0;
    const pid_t reaped = ::waitpid(-1, &reaped_status, 0);
    if (reaped == child) {
      status = reaped_status;
      break;
    }
    if (reaped < 0 && errno != EINTR) {
      say(std::string("lost the test: ") + std::strerror(errno));
      return could_not_start;
    }
    // Otherwise an orphan the launcher adopted, reaped so that it does not stay a zombie.
  }
  test_pid = 0;
  end_what_is_left();
  end_as(status);
}
