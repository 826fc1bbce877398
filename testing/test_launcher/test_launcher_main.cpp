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
// be handed to the machine's first process. Should the launcher be killed alone (by a person, the
// machine short of memory, a runner that ends only its own child), nothing of it is left to end
// what the test started: so the test runs below a keeper, the launcher's child, which adopts and
// ends what the test leaves, and which the launcher's end wakes to end the test and all of that.
// A keeper killed alone ends the test with it (its parent-death signal), and the launcher ends
// what the keeper had adopted.
//
// A test that passed has ended what it started: its fixture's tear-down is part of the test. What
// such a test leaves is given a moment to end by itself (a daemon told to stop as the test ended,
// a watcher that ends once the test's process is gone), up to GRACE milliseconds (the suite's
// bound for a wait unless `--grace-ms=GRACE` comes before PROGRAM); whatever still runs then is ended, named, and fails the
// test: the launcher exits with 70 instead of 0. A test that failed or died has its leftovers ended
// at once and keeps its own end. A test listed in `outliving_tests` (its test name as
// `--gtest_filter=` gives it) keeps its 0 with leftovers; each entry says why.
//
// A test's runner gives it a time limit (CTest's TIMEOUT), and at it kills the launcher's tree one
// process at a time, looking through all of /proc again for each one's children: a test that ran
// out of time leaving a few thousand processes took minutes to end, a storm of forks hours. So the
// test's command carries that limit in QUELBY_TEST_TIME_LIMIT (seconds; cmake/QuelbyTargets.cmake
// sets it beside TIMEOUT), and shortly before it the keeper ends the test and all it started itself:
// it stops every process below it (again until a listing finds none it has not stopped and every
// one holds still, one that a SIGCONT woke stopped again, so that none forks on), then kills them
// all, and says which test ran out of time and how many processes
// it ended. The launcher then exits with 124. A keeper that has not done so most of the way from then
// to the runner's limit (stopped, say) leaves it to the launcher, which ends the keeper's tree the
// same way.
// The test keeps the variable, to know its own limit.
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pause.hpp"
#include "platform/proc_files.hpp"
#include "platform/process_facts.hpp"
#include "platform/quiet_writes.hpp"
#include "testing/eventually.hpp"

namespace {

constexpr int forwarded_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// What the keeper is sent when the launcher has ended: it only wakes the keeper's wait.
constexpr int launcher_ended_signal = SIGUSR1;
// What the launcher exits with when it could not run the test at all (as a shell does).
constexpr int could_not_start = 127;
constexpr int usage_error = 2;
// What the launcher exits with when a test that passed left processes running.
constexpr int left_processes_running = 70;
// What the launcher exits with when it ended a test that ran out of its time limit.
constexpr int ran_out_of_time = 124;
// Where the test's command carries its runner's time limit, in seconds.
constexpr const char* time_limit_variable = "QUELBY_TEST_TIME_LIMIT";
// How long before the runner's limit the keeper ends the test: long enough for stopping and killing
// a few thousand processes on a loaded machine (about a second), short against the limit; of a
// short limit a fifth, but up to 3 s of it where that leaves half of it to the test.
constexpr std::chrono::milliseconds most_time_kept_back = std::chrono::seconds(10);
constexpr std::chrono::milliseconds room_for_a_crowd = std::chrono::seconds(3);
// What the keeper is sent when the test's time is up: it only wakes the keeper's wait.
constexpr int time_up_signal = SIGALRM;
// How long what a passed test leaves is given to end by itself: as long as a test waits for any
// condition (a daemon asked to stop as the test ended may take seconds on a loaded machine, a
// watcher of the test's process looks once a second), longer where the tree's tests run under the
// thread sanitizer, which this launcher, built without it, does not see of itself.
#if defined(QUELBY_TESTS_UNDER_TSAN)
constexpr std::chrono::milliseconds default_grace = quelby::testing::eventually_limit * 4;
#else
constexpr std::chrono::milliseconds default_grace = quelby::testing::eventually_limit;
#endif

// The tests whose leftovers, once they passed, are ended without failing them: where what the test
// checks is itself a process that outlives its starter, and the test cannot end it once it has
// looked. Each by the name `--gtest_filter=` gives it, with why.
const std::map<std::string_view, std::string_view> outliving_tests = {
};

// The child signals to this process are passed on to: the keeper in the launcher, the test in the
// keeper. Cleared once its end is seen, before it is reaped: then its number may be any process's.
volatile sig_atomic_t test_pid = 0;

// A signal that only ends a wait (a child's end, the launcher's).
void wake(int) {}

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

// A process below this one as the listing read it: its id as /proc shows it, its parent and start
// there (which name it: once it is gone and reaped its id may be another's), and whether it ended.
struct Descendant {
  pid_t pid = 0;
  pid_t parent = 0;
  unsigned long long start = 0;
  bool ended = false;
};

// The id /proc shows for the process a pidfd holds (its fdinfo's "Pid:" line; -1 once it was reaped):
// `here` where /proc is this namespace's own and the kernel does not say.
pid_t shown_id_of(int pidfd, const ProcView& view, pid_t here) {
  char text[1024];
  const std::size_t got = quelby::platform::read_proc_file(quelby::platform::proc_path(0, "fdinfo/", pidfd).text, text, sizeof text);
  unsigned long long seen[1] = {0};
  if (quelby::platform::numbers_after(text, got, "Pid:", seen, 1) == 1) return static_cast<pid_t>(seen[0]);
  // "Pid:\t-1" (reaped) reads as no number; a kernel before pidfds showed it has no line.
  return view.depth <= 1 && std::string_view(text, got).find("Pid:") == std::string_view::npos ? here : 0;
}

// Every process below this one now (by the ids /proc shows), parents before their children.
std::vector<Descendant> descendants(const ProcView& view) {
  std::map<pid_t, std::vector<Descendant>> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const auto pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // One that ended meanwhile cannot be read, and has nothing left to end.
    quelby::platform::StatBrief brief;
    if (quelby::platform::read_stat_brief(pid, brief) && brief.parent > 0)
      children[brief.parent].push_back({pid, brief.parent, brief.start, brief.ended()});
  }
  ::closedir(proc);
  std::vector<Descendant> found;
  std::vector<pid_t> next{view.self};
  std::set<pid_t> seen{view.self};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (const auto& child : children[parent]) {
      if (!seen.insert(child.pid).second) continue;
      found.push_back(child);
      next.push_back(child.pid);
    }
  }
  return found;
}

// Reaps every child of the launcher that has ended, without waiting for one.
void reap_ended() {
  int status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    return;
  }
}

bool something_runs_below(const ProcView& view) {
  for (const auto& below : descendants(view))
    if (!below.ended) return true;
  return false;
}

// Sends `signal` to the process the listing found as `below`, and to no other: a process of the tree whose parent
// reaped it since the listing has left its id free for any process of the machine. So it is held by
// a pidfd first (opened by its id here, and found to be the one /proc shows as `below.pid`), and
// signalled through it only if /proc, read after, still shows it with the parent and start the
// listing read: then the pidfd holds that very process. Without pidfds it is signalled by its id,
// right after the same check. Whether it was sent the signal (false also when it has changed: the
// next listing finds it again if it is still below).
bool signal_the_one_listed(const Descendant& below, const ProcView& view, int signal) {
  const pid_t here = own_id(below.pid, view);
  if (here <= 1) return false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, here, 0));
  const bool no_pidfds = pidfd < 0 && (errno == ENOSYS || errno == EPERM);
  if (pidfd < 0 && !no_pidfds) return false;  // gone already
  const auto same_as_listed = [&] {
    quelby::platform::StatBrief now;
    return quelby::platform::read_stat_brief(below.pid, now) && now.parent == below.parent && now.start == below.start;
  };
  bool sent = false;
  if (pidfd < 0) {
    sent = same_as_listed() && ::kill(here, signal) == 0;
  } else {
    sent = shown_id_of(pidfd, view, here) == below.pid && same_as_listed() &&
           ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
  }
  return sent;
}

// Gives what runs below the launcher up to `grace` to end by itself, reaping what does; true once
// nothing runs below it.
bool ended_by_itself_within(std::chrono::milliseconds grace) {
  const ProcView view = proc_view();
  return quelby::testing::eventually(
      [&] {
        reap_ended();
        return !something_runs_below(view);
      },
      grace);
}

// How many of the processes it ended the launcher names: a test that left a crowd fills no runner's
// log with them.
constexpr std::size_t most_named = 32;

// Listings of /proc the stopping takes at most: each stops all it finds, and only a process forked
// as its parent was being stopped runs on to the next, so a few do; past these the kill goes ahead.
constexpr int most_stopping_passes = 64;
// How long, in all, one end of what is left looks again, a moment apart, at the processes stopped
// so far until every one holds still: a stop lands once its process is next scheduled, and one a
// SIGCONT woke is stopped again. Past it the listings (and the kill) go ahead without (a process in
// an uninterruptible sleep takes no stop until it wakes; the kill reaches it then). One budget for
// the whole end, not one a listing: on a loaded machine a crowd is slow to take its stops, and the
// end of a test that ran out of time has only the room kept back before its runner's own kill.
constexpr auto most_settling = std::chrono::seconds(1);
constexpr auto settling_look_apart = std::chrono::milliseconds(1);

// Every process found running below the launcher as it ends them, by its id and start, with its name
// and whether it was sent the kill (then it dies, and has no stop to hold).
struct Found {
  std::string name;
  bool killed = false;
};
using FoundRunning = std::map<std::pair<pid_t, unsigned long long>, Found>;

// Whether every process of `found` still there holds still, each held by a pidfd (and found the one
// noted, by its start) before its state is read; one that a SIGCONT woke since its stop (a member of
// the tree may send them without end) is stopped again through the hold.
bool found_hold_still(const FoundRunning& found, const quelby::platform::ProcTableView& table) {
  bool still = true;
  for (const auto& [process, noted] : found) {
    if (noted.killed) continue;
    // Read alone first, as the listing reads: one shown stopped, or ended, by the start it was noted
    // with needs no hold to be let be (a crowd costs one read each).
    quelby::platform::StatBrief brief;
    if (!quelby::platform::read_stat_brief(process.first, brief) || brief.start != process.second) continue;
    if (brief.state == 'T' || brief.state == 't' || brief.ended()) continue;
    const auto held = quelby::platform::HeldProcess::of_shown(process.first, table);
    // Gone, or its id come round to another process: nothing of it runs.
    if (!held || held->start_ticks() != process.second) continue;
    still = quelby::platform::stop_again_if_woken(*held) && still;
  }
  return still;
}

// Stops every process below the launcher not in `found` yet, and notes it there, listing again
// until a listing finds none more and every process noted holds still (or `settled_by`, the whole
// end's one budget, passed): a stopped process forks nothing more, nor starts again what it sees
// end, so the kills that follow meet a still tree however fast it forked, and however often one of
// it woke the others. Each listing reads /proc once.
void stop_what_is_left(const ProcView& view, FoundRunning& found, std::chrono::steady_clock::time_point settled_by) {
  const quelby::platform::ProcTableView table = quelby::platform::proc_table_view();
  for (int pass = 0; pass < most_stopping_passes; ++pass) {
    bool found_more = false;
    for (const auto& below : descendants(view)) {
      if (below.ended || found.count({below.pid, below.start})) continue;
      found_more = true;
      found[{below.pid, below.start}] = Found{name_of(below.pid)};
      (void)signal_the_one_listed(below, view, SIGSTOP);
    }
    bool still = found_hold_still(found, table);
    while (!still && std::chrono::steady_clock::now() < settled_by) {
      quelby::platform::pause_for(settling_look_apart);
      still = found_hold_still(found, table);
    }
    if (!found_more && (still || std::chrono::steady_clock::now() >= settled_by)) return;
  }
}

// How long the end of what is left is waited for before it is listed again.
constexpr auto end_looked_for_again = std::chrono::milliseconds(50);

// Waits until a child of this process changed (SIGCHLD, which every caller holds blocked outside its
// waits), or `end_looked_for_again` passed.
void wait_a_moment_for_a_childs_end() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end_looked_for_again).count();
  const timespec moment{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  (void)::sigtimedwait(&child, nullptr, &moment);
}

// A process of the tree that ended but stays a zombie held by a tracer outside the tree: a traced
// process's end goes to its tracer first, and its parent can reap it only once the tracer has taken
// that end (or ended). A tracer in the tree ends with it, and lets go of what it traced.
struct HeldByATracer {
  std::string name;
  pid_t tracer = 0;
  std::string tracer_name;
};
using HeldByTracers = std::map<std::pair<pid_t, unsigned long long>, HeldByATracer>;

// The tracer outside the listed tree `left` that holds the process listed as `below`, by the id /proc
// shows; 0 when nothing traces it or its tracer is of the tree (or this process).
pid_t tracer_outside(const Descendant& below, const std::vector<Descendant>& left, const ProcView& view,
                     const quelby::platform::ProcTableView& table) {
  if (!quelby::platform::process_is_traced(below.pid)) return 0;
  const auto held = quelby::platform::HeldProcess::of_shown(below.pid, table);
  if (!held || held->start_ticks() != below.start) return 0;
  const auto tracer = held->tracer();
  if (!tracer || *tracer == view.self) return 0;
  const bool of_the_tree = std::ranges::any_of(left, [&](const Descendant& other) { return other.pid == *tracer; });
  return of_the_tree ? 0 : *tracer;
}

// Stops and then kills whatever is left below the launcher and reaps it, until nothing is: a
// process killed while it forked, or whose parent was killed first, is adopted by the launcher and
// found again. `what` names them in the launcher's report, each caller saying whether the test is
// among them. What a tracer outside the tree holds once it ended cannot be reaped here, and runs no
// more: it is named with its tracer, and not waited for.
// How many processes the keeper has sent its kill to so far, in a page it shares with the launcher:
// a launcher that ends the tree of a keeper still at a crowd (a loaded machine) finds most of it
// ended already, and says how many the keeper ended before it, not only the few it ended itself.
// Counted by the keeper alone (null in the launcher, and where no page could be had).
std::atomic<std::size_t>* keepers_kills = nullptr;
// The same page as the launcher reads it.
std::atomic<std::size_t>* kills_by_the_keeper = nullptr;

// The niceness the keeper and the launcher take on as they end what is left, for the rest of their
// short lives. The end of a test that ran out of time has only the room kept back before the
// runner's own kill, and every listing of /proc it takes reads each process of the machine: beside
// a loaded machine's work (a whole suite under the sanitizers, say) a process of plain priority had
// a fraction of a processor for it and took three times that room to end a crowd of a few thousand,
// and the runner then ended the tree one process at a time, for minutes. Raised only where the
// account may (a test run as root may; elsewhere the end goes on at the priority it had).
constexpr int ending_niceness = -15;

// Returns how many it ended: those found running (one that ended by itself in the meantime among
// them).
std::size_t end_what_is_left(const std::string& what) {
  (void)::setpriority(PRIO_PROCESS, 0, ending_niceness);
  FoundRunning ended;
  HeldByTracers held_by_tracers;
  const ProcView view = proc_view();
  const quelby::platform::ProcTableView table = quelby::platform::proc_table_view();
  const auto settled_by = std::chrono::steady_clock::now() + most_settling;
  for (bool unstopped = true;;) {
    if (unstopped) stop_what_is_left(view, ended, settled_by);
    const auto left = descendants(view);
    unstopped = false;
    // Whether all that is left has ended and is held by a tracer outside the tree: then nothing more
    // is to be had here.
    bool all_held_elsewhere = !left.empty();
    for (const auto& below : left) {
      if (below.ended) {
        if (const pid_t tracer = tracer_outside(below, left, view, table); tracer != 0) {
          held_by_tracers.try_emplace({below.pid, below.start}, HeldByATracer{name_of(below.pid), tracer, name_of(tracer)});
          continue;
        }
      }
      all_held_elsewhere = false;
      if (below.ended) continue;
      // One forked as its parent was being stopped or killed: the tree is stopped again first.
      const auto [noted, first_seen] = ended.try_emplace({below.pid, below.start}, Found{name_of(below.pid)});
      if (first_seen) unstopped = true;
      // A kill sent through the hold of the very process listed lands (at once, or as it leaves an
      // uninterruptible sleep): one sent it already is only waited for, not held and sent it again
      // at each listing while a crowd on a loaded machine takes its time to die.
      if (noted->second.killed) continue;
      noted->second.killed = signal_the_one_listed(below, view, SIGKILL);
      if (keepers_kills != nullptr && noted->second.killed) keepers_kills->fetch_add(1);
    }
    if (all_held_elsewhere) break;
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) break;  // no child is left
    if (reaped == 0 && left.empty()) {
      // A child not in /proc yet (or a process table this launcher cannot read): wait for it.
      if (::waitpid(-1, &status, 0) < 0 && errno != EINTR) break;
    }
    // The end of one an outside tracer traces goes to that tracer, and is told to no wait here: the
    // wait for an end is bounded, and the next listing finds it ended.
    if (reaped == 0 && !left.empty()) wait_a_moment_for_a_childs_end();
    // What ended beside the one reaped is reaped before the next listing: a crowd killed at once
    // costs a few listings of /proc, not one for each of its processes.
    reap_ended();
  }
  if (!held_by_tracers.empty()) {
    std::string names;
    std::size_t named = 0;
    for (const auto& [process, held] : held_by_tracers) {
      if (++named > most_named) break;
      names += " " + (held.name.empty() ? std::string("?") : held.name) + " (" + std::to_string(process.first) +
               ") held by " + (held.tracer_name.empty() ? std::string("?") : held.tracer_name) + " (" +
               std::to_string(held.tracer) + ")";
    }
    if (held_by_tracers.size() > most_named) names += " and " + std::to_string(held_by_tracers.size() - most_named) + " more";
    say(std::to_string(held_by_tracers.size()) + " process(es) " + what +
        " ended, but stay zombies that a tracer outside the tree holds (nothing below the launcher can reap them):" + names);
  }
  if (ended.empty()) return 0;
  std::string names;
  std::size_t named = 0;
  for (const auto& [process, noted] : ended) {
    if (++named > most_named) break;
    names += " " + (noted.name.empty() ? std::string("?") : noted.name) + " (" + std::to_string(process.first) + ")";
  }
  if (ended.size() > most_named) names += " and " + std::to_string(ended.size() - most_named) + " more";
  say("ended " + std::to_string(ended.size()) + " process(es) " + what + ":" + names);
  return ended.size();
}

// The test the arguments run, for the launcher's report: its name as `--gtest_filter=` gives it, or
// its command.
std::string test_named(int argc, char** argv) {
  constexpr std::string_view filter = "--gtest_filter=";
  std::string command;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(filter)) return std::string(argument.substr(filter.size()));
    command += (i > 1 ? " " : "") + std::string(argument);
  }
  constexpr std::size_t most_shown = 200;
  return command.size() > most_shown ? command.substr(0, most_shown) + "..." : command;
}

// The runner's time limit as the test's command carries it: nothing when it carries none, and an
// error's text for a value that is no positive number of seconds. One under the millisecond the
// launcher counts in would be no time at all, every test ended out of time as it starts: refused.
struct TimeLimit {
  std::optional<std::chrono::milliseconds> limit;
  std::string error;
};
TimeLimit time_limit_given() {
  const char* text = std::getenv(time_limit_variable);
  if (text == nullptr || *text == '\0') return {};
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(seconds >= 0.001) || seconds > 1e9)
    return {std::nullopt, std::string(time_limit_variable) + " is no number of seconds: " + text};
  return {std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), {}};
}

// When the keeper ends a test given `limit` that started at `start`: shortly before its runner would.
std::chrono::steady_clock::time_point time_up_at(std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit) {
  return start + limit - std::min(most_time_kept_back, std::max(limit / 5, std::min(room_for_a_crowd, limit / 2)));
}

// Has `time_up_signal` come to this process at `at` (at once when that has passed).
void wake_at(std::chrono::steady_clock::time_point at) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - std::chrono::steady_clock::now());
  const long long micros = std::max<long long>(left.count(), 1);
  itimerval once{};
  once.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  once.it_value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  ::setitimer(ITIMER_REAL, &once, nullptr);
}

// Ends the test the arguments run, which ran out of `limit`, and all below this process, saying so
// (`who` says why it is this process that does it), and exits with `ran_out_of_time`.
[[noreturn]] void end_the_test_out_of_time(int argc, char** argv, std::chrono::milliseconds limit, const std::string& who) {
  const std::string test = test_named(argc, argv);
  const long long ms = limit.count();
  const std::string seconds = std::to_string(ms / 1000) + (ms % 1000 == 0 ? "" : "." + std::to_string(1000 + ms % 1000).substr(1));
  say(test + " ran out of its time limit (" + seconds + " s)" + who + ": ending it and all it started before its runner does");
  const std::size_t ended_now = end_what_is_left("of the test that ran out of time, itself among them");
  // Here the keeper is ended (by itself or by the launcher): what it counted stands still.
  const std::size_t by_keeper = !who.empty() && kills_by_the_keeper != nullptr ? kills_by_the_keeper->load() : 0;
  const std::string before =
      by_keeper == 0 ? "" : " (its keeper ended " + std::to_string(by_keeper) + " of them before the launcher took over)";
  say(test + " ran out of its time limit; the launcher ended it with " + std::to_string(ended_now + by_keeper) +
      " process(es) in all" + before);
  std::_Exit(ran_out_of_time);
}

// Why the test the arguments run may pass with leftovers, or nothing when it may not.
std::string_view why_it_may_outlive(int argc, char** argv) {
  constexpr std::string_view filter = "--gtest_filter=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(filter)) continue;
    const auto listed = outliving_tests.find(argument.substr(filter.size()));
    if (listed != outliving_tests.end()) return listed->second;
  }
  return {};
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

// Waits for `child`, reaping whatever else ends below meanwhile (an orphan adopted). The child's
// end is seen before it is reaped, and the number signals are passed on to cleared first, so that
// none reaches that number once it is free. SIGCHLD, the launcher's end and the end of the test's
// time are held blocked outside the wait (so that none comes between a look and the wait), and
// `give_up` is asked at each wake. The child's status; nothing once `give_up` answered true, or when no child is left.
std::optional<int> wait_for(pid_t child, const sigset_t& waiting, const std::function<bool()>& give_up) {
  for (;;) {
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (ended.si_pid != 0) {
      if (ended.si_pid == child) test_pid = 0;
      int status = 0;
      if (::waitpid(ended.si_pid, &status, WNOHANG) == child) return status;
      continue;
    }
    if (give_up()) return std::nullopt;
    ::sigsuspend(&waiting);
  }
}

struct Signals {
  // The mask the launcher was started with, which the test is given back.
  sigset_t before;
  // That mask without SIGCHLD, the launcher's end and the time's: what a wait lets through.
  sigset_t waiting;
  // That mask with SIGCHLD, the launcher's end and the time's: what is held outside a wait.
  sigset_t held;
  struct sigaction previous[std::size(forwarded_signals)];
};

// The keeper: starts the test below itself, adopts what the test leaves, and ends as the test did
// once nothing it adopted runs. Ended the launcher (and no runner the tree), it ends all of that;
// and so it does at `time_up`, shortly before the runner's limit.
[[noreturn]] void keep_the_test(int argc, char** argv, std::chrono::milliseconds grace, pid_t launcher, const Signals& signals,
                                const TimeLimit& limit, std::chrono::steady_clock::time_point time_up) {
  if (::prctl(PR_SET_PDEATHSIG, launcher_ended_signal) != 0 || ::getppid() != launcher) std::_Exit(could_not_start);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) say(std::string("cannot adopt orphans: ") + std::strerror(errno));
  const pid_t keeper = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    say(std::string("cannot start ") + argv[1] + ": " + std::strerror(errno));
    std::_Exit(could_not_start);
  }
  if (child == 0) {
    for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) ::sigaction(forwarded_signals[i], &signals.previous[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &signals.before, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper) std::_Exit(could_not_start);
    ::execvp(argv[1], argv + 1);
    say(std::string("cannot run ") + argv[1] + ": " + std::strerror(errno));
    std::_Exit(could_not_start);
  }
  test_pid = child;
  ::sigprocmask(SIG_SETMASK, &signals.held, nullptr);
  if (limit.limit) wake_at(time_up);
  const auto launcher_ended = [&] { return ::getppid() != launcher; };
  const auto out_of_time = [&] { return limit.limit && std::chrono::steady_clock::now() >= time_up; };
  const auto ended = wait_for(child, signals.waiting, [&] { return launcher_ended() || out_of_time(); });
  if (!ended && !launcher_ended() && out_of_time()) {
    test_pid = 0;
    end_the_test_out_of_time(argc, argv, *limit.limit, "");
  }
  if (!ended) {
    test_pid = 0;
    const bool killed = launcher_ended();
    say(killed ? "the launcher was killed: ending the test and what it started" : "lost the test");
    // The test still ran: it is among those ended, no leftover of an end of its own.
    (void)end_what_is_left(killed ? "of the test whose launcher was killed, itself among them" : "the test left running");
    std::_Exit(could_not_start);
  }
  const int status = *ended;
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // What a passed test left is given its grace within the test's time: a test that passed close to
  // its limit gives it only what was left, and says so.
  std::chrono::milliseconds given = grace;
  if (passed) {
    const auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(time_up - std::chrono::steady_clock::now());
    if (limit.limit) given = std::clamp(time_left, std::chrono::milliseconds(0), grace);
    (void)ended_by_itself_within(given);
  }
  const std::size_t left = end_what_is_left("the test left running");
  if (passed && left > 0) {
    const std::string_view why = why_it_may_outlive(argc, argv);
    if (!why.empty()) {
      say("the test may leave processes running: " + std::string(why));
    } else {
      const std::string cut = given < grace ? " (what was left of its time limit, short of the " + std::to_string(grace.count()) +
                                                  " ms a test's leftovers are given)"
                                            : "";
      say("the test passed but left " + std::to_string(left) + " process(es) running " + std::to_string(given.count()) +
          " ms after its end" + cut + ", which fails it: its tear-down ends what it started");
      std::_Exit(left_processes_running);
    }
  }
  end_as(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds grace = default_grace;
  constexpr std::string_view grace_option = "--grace-ms=";
  if (argc >= 2 && std::string_view(argv[1]).starts_with(grace_option)) {
    char* end = nullptr;
    const char* value = argv[1] + grace_option.size();
    errno = 0;
    const long long given = std::strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || given < 0) {
      say(std::string("not a number of milliseconds: ") + argv[1]);
      return usage_error;
    }
    grace = std::chrono::milliseconds(given);
    --argc;
    ++argv;
  }
  if (argc < 2) {
    say("usage: quelby-test-launcher [--grace-ms=GRACE] PROGRAM [ARGUMENTS...]");
    return usage_error;
  }
  const auto start = std::chrono::steady_clock::now();
  const TimeLimit limit = time_limit_given();
  if (!limit.error.empty()) {
    say(limit.error);
    return usage_error;
  }
  // The launcher adopts what a keeper killed alone leaves.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) say(std::string("cannot adopt orphans: ") + std::strerror(errno));

  Signals signals{};
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (const int signal : forwarded_signals) sigaddset(&forwarded, signal);
  sigaddset(&forwarded, SIGCHLD);
  sigaddset(&forwarded, launcher_ended_signal);
  sigaddset(&forwarded, time_up_signal);
  // Held until the child's pid is known, so that none is lost in between.
  ::sigprocmask(SIG_BLOCK, &forwarded, &signals.before);
  signals.waiting = signals.before;
  sigdelset(&signals.waiting, SIGCHLD);
  sigdelset(&signals.waiting, launcher_ended_signal);
  sigdelset(&signals.waiting, time_up_signal);
  signals.held = signals.waiting;
  sigaddset(&signals.held, SIGCHLD);
  sigaddset(&signals.held, launcher_ended_signal);
  sigaddset(&signals.held, time_up_signal);
  struct sigaction passing {};
  passing.sa_sigaction = forward;
  passing.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&passing.sa_mask);
  for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) ::sigaction(forwarded_signals[i], &passing, &signals.previous[i]);
  struct sigaction waking {};
  waking.sa_handler = wake;
  waking.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&waking.sa_mask);
  ::sigaction(SIGCHLD, &waking, nullptr);
  ::sigaction(launcher_ended_signal, &waking, nullptr);
  ::sigaction(time_up_signal, &waking, nullptr);

  const pid_t launcher = ::getpid();
  // The keeper's count of its kills, which a launcher ending the keeper's tree adds to its own.
  if (void* page = ::mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      page != MAP_FAILED) {
    kills_by_the_keeper = new (page) std::atomic<std::size_t>(0);
  }
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    say(std::string("cannot start ") + argv[1] + ": " + std::strerror(errno));
    return could_not_start;
  }
  const auto time_up = limit.limit ? time_up_at(start, *limit.limit) : start;
  if (keeper == 0) {
    keepers_kills = kills_by_the_keeper;
    keep_the_test(argc, argv, grace, launcher, signals, limit, time_up);
  }
  test_pid = keeper;
  ::sigprocmask(SIG_SETMASK, &signals.held, nullptr);
  // A keeper that has not ended the test three quarters of the way from its time to the runner's
  // (stopped, or held by a process it cannot reap) leaves the end to the launcher, which holds the
  // keeper's tree. One still ending a crowd on a loaded machine is ended with it.
  const auto keeper_late = limit.limit ? time_up + (start + *limit.limit - time_up) * 3 / 4 : start;
  if (limit.limit) wake_at(keeper_late);
  const auto ended =
      wait_for(keeper, signals.waiting, [&] { return limit.limit && std::chrono::steady_clock::now() >= keeper_late; });
  if (!ended && limit.limit && std::chrono::steady_clock::now() >= keeper_late) {
    test_pid = 0;
    end_the_test_out_of_time(argc, argv, *limit.limit, " and its keeper had not ended it");
  }
  if (!ended) {
    say(std::string("lost the test: ") + std::strerror(errno));
    return could_not_start;
  }
  // The keeper ended what the test left; what is left here was adopted from a keeper killed alone.
  (void)end_what_is_left("the test left running");
  end_as(*ended);
}
