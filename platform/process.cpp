#include "platform/process.hpp"
#include "platform/lock_made_again.hpp"
#include "platform/pause.hpp"
#include "platform/process_facts.hpp"
#include "platform/proc_files.hpp"
#include "platform/proc_tables.hpp"
#include "platform/trusted_paths.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/pipe.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/accounts.hpp"
#include "platform/service_manager.hpp"
#include "platform/deadline.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>


namespace quelby::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a bounded look at a job's processes may still read: entries (each process looked at, each
// thread whose children are read) and time. Once either is spent the look is cut short, and what
// it found is not every member.
struct detail::JobLookBudget {
  std::chrono::steady_clock::time_point deadline;
  std::size_t entries_left;
  bool cut = false;
  // Takes one entry; false, and cut from then on, once the entries or the time are spent.
  bool take() {
    if (!cut && (entries_left == 0 || std::chrono::steady_clock::now() >= deadline)) cut = true;
    if (cut) return false;
    --entries_left;
    return true;
  }
};

namespace {

// How long terminate() waits for killed processes to be gone before it returns.
constexpr auto kill_settle_limit = std::chrono::seconds(5);
constexpr auto member_poll_interval = std::chrono::milliseconds(10);
// How long a look at a finished program waits for its keeper's report while the keeper runs, and
// how often it looks whether the keeper still can report (then the look ends).
constexpr auto keeper_report_limit = std::chrono::seconds(10);
constexpr auto keeper_state_interval = std::chrono::milliseconds(20);
// How many times one start makes a job's group again that was removed under it.
constexpr int group_renewals = 8;
// How long a look at a job waits for a keeper with nothing left below it to finish ending.
constexpr auto keeper_end_wait = std::chrono::seconds(1);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How a process ended by the wait status `raw`: none for a status that tells no end (a stop, a
// resumption), which is never made into a status with neither a code nor a signal.
std::optional<ExitStatus> status_from_wait(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{.code = WEXITSTATUS(raw), .signal = std::nullopt};
  if (WIFSIGNALED(raw)) return ExitStatus{.code = std::nullopt, .signal = WTERMSIG(raw)};
  return std::nullopt;
}

// What a wait answers for a process that has ended but whose end could not be learnt.
OsError unlearnt_end(pid_t pid, const char* why) {
  OsError error = os_error_from_code(win_error::not_found);
  error.message = "the end of process " + std::to_string(pid) + " could not be learnt: " + why;
  return error;
}

// Fields of /proc/PID/stat after the command name, which may itself hold spaces and parentheses.
struct ProcStat {
  std::string comm;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Clock ticks after boot: with the pid, it names one process even after the pid is reused.
  unsigned long long start_time = 0;
  // Threads of the process, its ended first thread among them until it is reaped.
  long threads = 0;
};

// Read with plain calls: a process that ends meanwhile makes the read fail with ESRCH, which the
// stream library would turn into an exception. `pid` is /proc's id for the process, as every id its
// fields give is (under an outer namespace's /proc, not the one this process's kernel calls take).
std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof(buffer) - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::string text(buffer, static_cast<size_t>(got));
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  const char* rest = text.c_str() + close + 1;
  long parent = 0;
  long group = 0;
  long session = 0;
  if (std::sscanf(rest, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld %*d %llu",
                  &stat.state, &parent, &group, &session, &stat.threads, &stat.start_time) != 6) {
    return std::nullopt;
  }
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  stat.session = static_cast<pid_t>(session);
  return stat;
}

bool has_ended(const ProcStat& stat) {
  return thread_group_ended(stat.state, stat.threads < 0 ? 0 : static_cast<unsigned long long>(stat.threads));
}

// Reads a small file whole with plain calls (the /proc and cgroup files vanish under a reader).
std::optional<std::string> read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool whole = false;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    whole = got == 0;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  // A read that failed part way is no text of the file: what it did not give may be what is asked.
  if (!whole) return std::nullopt;
  return text;
}

// This process's table of mounts, read within its cap and limit; none when not read whole.
std::optional<std::string> read_mount_table() {
  ProcTableText table = read_proc_table("/proc/self/mountinfo", proc_look_deadline());
  if (!table.whole) return std::nullopt;
  return std::move(table.text);
}

// The pids in a whitespace-separated list.
void parse_pids(std::string_view text, std::vector<pid_t>& into) {
  while (!text.empty()) {
    auto start = text.find_first_not_of(" \n\t");
    if (start == std::string_view::npos) return;
    text.remove_prefix(start);
    auto end = std::min(text.find_first_of(" \n\t"), text.size());
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, pid);
    if (ec == std::errc{} && ptr == text.data() + end && pid > 0) into.push_back(pid);
    text.remove_prefix(end);
  }
}

// The children of every thread of `pid`, all by /proc's ids; within `budget` when one is given
// (then a thread past it is not read, and the budget says it was cut).
std::vector<pid_t> children_of(pid_t pid, detail::JobLookBudget* budget = nullptr) {
  std::vector<pid_t> children;
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // A bounded look is cut short by a read that failed while what it reads was still there: the
  // threads not listed, or a thread's children not read, may hold the member asked for. A process
  // or thread that ended meanwhile holds none.
  const auto still_there = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    if (budget != nullptr && !budget->take()) break;
    if (auto text = read_small((it->path() / "children").string())) parse_pids(*text, children);
    else if (budget != nullptr && still_there(it->path())) budget->cut = true;
  }
  if (ec && budget != nullptr && still_there(tasks)) budget->cut = true;
  std::ranges::sort(children);
  auto [first, last] = std::ranges::unique(children);
  children.erase(first, last);
  return children;
}

// ---- the children this process started ---------------------------------------------------------
//
// A process that holds a job without a control group of its own adopts the orphans of the job's
// processes (it is their child subreaper), and must reap them, but never a child that some code
// of ours waits for by its pid. Every child this file forks is counted here from the fork until
// it is reaped, under the same lock as the fork and the reap, so that a reused pid is never
// mistaken for an orphan.

// The process that made itself the child subreaper. A forked child inherits this memory but not
// the setting, so the fork handler below forgets it there: the child must make itself one again,
// and a later process of ours that gets the holder's pid back must not take itself for it.
std::atomic<pid_t> subreaper_process{0};

struct OwnChildren {
  // Recursive: a fork of our own holds it, and the fork handlers below take it again.
  std::recursive_mutex mutex;
  std::map<pid_t, int> count;
};

OwnChildren& own_children() {
  static OwnChildren* children = [] {
    auto* made = new OwnChildren;
    // A fork anywhere else in the process waits until the lock is free, so that no child starts
    // with it held by a thread it does not have.
    // The child has a thread id of its own, which the lock does not know as its holder: it
    // starts with a fresh lock instead.
    watch_forks_for_locks_made_again();
    ::pthread_atfork([] { own_children().mutex.lock(); }, [] { own_children().mutex.unlock(); },
                     [] {
                       make_lock_again_in_place(&own_children().mutex, HeldAtTheFork::exclusively);
                       subreaper_process.store(0);
                     });
    return made;
  }();
  return *children;
}

void forget_own_child_locked(pid_t pid) {
  auto& children = own_children();
  auto it = children.count.find(pid);
  if (it != children.count.end() && --it->second <= 0) children.count.erase(it);
}

// Forks with the child counted as ours before anyone can look.
pid_t fork_own_child() {
  auto& children = own_children();
  std::unique_lock lock(children.mutex);
  pid_t pid = ::fork();
  // The child's lock was made anew by its fork handler, free: this hold is not its to let go.
  if (pid == 0) lock.release();
  if (pid > 0) ++children.count[pid];
  return pid;
}

// waitpid(pid) for a child counted as ours; the count goes with a reap.
pid_t wait_own_child(pid_t pid, int* raw, int flags) {
  auto& children = own_children();
  for (;;) {
    pid_t done;
    {
      std::lock_guard lock(children.mutex);
      done = ::waitpid(pid, raw, flags | WNOHANG);
      if (done == pid || (done < 0 && errno == ECHILD)) forget_own_child_locked(pid);
    }
    if (done != 0 || (flags & WNOHANG) != 0) return done;
    // Blocking wait: the lock is not held while the child runs on.
    pause_for(std::chrono::milliseconds(2));
  }
}

bool adopts_orphans() { return subreaper_process.load() == ::getpid(); }

// ---- what no job holds ------------------------------------------------------------------------
//
// A service runs under the service manager, and a scheduled task under the task scheduler, never
// in the job of whoever asked for its start (an installer that starts the service it installed, or
// runs a task, ends with its job; the service and the task do not). Their hosts here are:
//   - the service host program run by the service account;
//   - the task scheduler stand-in in its task-host mode (its first argument), leading a session of
//     its own (the half that holds the instance, not the half its caller waits for), and run as the
//     principal its next argument names or as root, which hosts the tasks of other accounts.
// No job counts one among its processes, nor what hangs below it, and no keeper ends one. The
// program is what the kernel says runs, not a name a process gives itself; another account cannot
// pass for the service account; and a process that makes the stand-in host a task of its own gets
// no more than running that task would give it.
struct HostProgram {
  char path[PATH_MAX] = {};
  std::size_t length = 0;
};

struct UnheldHosts {
  HostProgram service_host;
  HostProgram task_host;
  uid_t service_account = 0;
};

HostProgram host_program(const fs::path& program) {
  HostProgram host;
  std::error_code ec;
  const std::string path = fs::weakly_canonical(program, ec).string();
  if (ec || path.empty() || path.size() >= sizeof host.path) return host;
  std::memcpy(host.path, path.data(), path.size());
  host.length = path.size();
  return host;
}

UnheldHosts unheld_hosts() {
  UnheldHosts hosts;
  hosts.service_host = host_program(service_host_program());
  hosts.task_host = host_program(schtasks_stand_in_program());
  hosts.service_account = service_account_uid();
  return hosts;
}

// The account a SID names, as the accounts' table maps them; false for no account of this machine.
bool account_of_sid(std::string_view sid, uid_t service_account, unsigned long* account) {
  if (sid == system_sid) {
    *account = service_account;
    return true;
  }
  if (sid == administrators_sid) {
    *account = 0;
    return true;
  }
  const std::string_view prefix = account_sid_prefix;
  if (!sid.starts_with(prefix) || sid.size() == prefix.size() || sid.size() - prefix.size() > 10) return false;
  unsigned long value = 0;
  for (char c : sid.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > static_cast<unsigned long>(static_cast<uid_t>(-1))) return false;
  *account = value;
  return true;
}

// Plain calls and no allocation, so that a keeper (a fork of a process that may run other threads)
// can ask it too; false when it cannot be told. `pid` is /proc's id for the process, which its
// session there is compared with.
bool is_unheld_host(pid_t pid, const UnheldHosts& hosts) {
  if (pid <= 0) return false;
  char program[PATH_MAX];
  const auto length = static_cast<ssize_t>(read_process_link(pid, "exe", program, sizeof program));
  auto runs = [&](const HostProgram& host) {
    return host.length != 0 && length == static_cast<ssize_t>(host.length) &&
           std::memcmp(program, host.path, host.length) == 0;
  };
  const bool service_host = runs(hosts.service_host);
  if (!service_host && !runs(hosts.task_host)) return false;
  char status[4096];
  const std::size_t status_size = read_proc_file(proc_path(pid, "status").text, status, sizeof status);
  // "Uid:" then the real, effective, saved and file-system ids: the first two are the account's.
  unsigned long long uids[2] = {0, 0};
  if (numbers_after(status, status_size, "Uid:", uids, 2) != 2) return false;
  if (service_host) return uids[0] == hosts.service_account && uids[1] == hosts.service_account;
  // The task host: its mode and principal from its arguments, its session from its status (the
  // first id there is /proc's).
  unsigned long long session = 0;
  if (numbers_after(status, status_size, "NSsid:", &session, 1) != 1 || session != static_cast<unsigned long long>(pid))
    return false;
  char arguments[1024];
  const std::size_t size = read_proc_file(proc_path(pid, "cmdline").text, arguments, sizeof arguments);
  std::string_view words[3];
  std::size_t begin = 0;
  for (int word = 0; word < 3; ++word) {
    const void* end = begin < size ? std::memchr(arguments + begin, '\0', size - begin) : nullptr;
    if (end == nullptr) return false;
    const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(end) - arguments);
    words[word] = std::string_view(arguments + begin, stop - begin);
    begin = stop + 1;
  }
  unsigned long principal = 0;
  if (words[1] != task_host_mode_flag || !account_of_sid(words[2], hosts.service_account, &principal)) return false;
  return (uids[0] == principal && uids[1] == principal) || (uids[0] == 0 && uids[1] == 0);
}

// ---- the mark of a job's processes -------------------------------------------------------------
//
// An orphan that comes to this process may be one that code of ours started itself (a library's
// child, say, which stays in our group and session), or a process of a job whose keeper was
// killed, which may have joined our group on purpose to pass for one of ours. A job's keeper
// lowers its hard limit of real-time CPU time (which no process of the host uses) below ours
// before it starts the program: every descendant inherits it, and none without the right to raise
// limits can give it back, so a child of ours whose hard limit is below our own is a job's, in
// whatever group or session it is.
//
// A mark heads a range of limits, (mark - 2^z, mark], z the number of trailing zero bits of the
// mark. Ranges nest: whatever jobs are made below a job, a process stays inside the range of every
// job it descends from, and inside no other job's. Each holder first claims a range of its own, a
// slice of the range it was given: the top of all marks for a process of no job; the range of the
// job it belongs to for one its keeper gave a mark (a keeper gives the same value to a second limit,
// which nothing enforces, so that a limit lowered from outside, by an administrator or a launcher,
// is never taken for a job's); for a limit set from outside, the widest range below it. The holder
// lowers its own limit to the slice's head, and keeps the slice only when, after that, no other
// process carries a limit inside it: two holders taking one slice at the same moment cannot both
// keep it, a holder never takes the slice of a dead one whose orphans or jobs still run (whatever
// pid it got back), and two holders inside one job each get their own. A slice's upper half holds
// its holder's jobs' ranges; its lower half the slices of holders that inherit the holder's own
// limit (children it started outside every job). Any process of any account may put its limits in
// every slice of a range: a holder that finds none it can keep shares the lowest slice of its range
// instead (see fallback_slice), so that its jobs still carry marks, and claims again later. (Ranges of a fixed width would put the jobs of a
// program of the first job into the range of the holder's second.) A process may lower its own
// limit into another range, which is why a mark is only asked of an orphan that came to this
// process (or one in the job's control group), never of one found below a keeper or recorded
// before, and only for a job that lost a keeper: each keeper is the child subreaper of what it
// started, so while the keepers live (or ended by themselves, with nothing left below), nothing of
// the job can be anywhere else.

// The width of the range a mark heads, as a power of two.
constexpr int mark_width_bits(rlim_t mark) { return mark == 0 ? -1 : __builtin_ctzll(static_cast<unsigned long long>(mark)); }

// Whether `limit` lies in the range `mark` heads. Async-signal-safe.
constexpr bool in_mark_range(rlim_t limit, rlim_t mark) {
  const int bits = mark_width_bits(mark);
  return bits >= 0 && limit <= mark && mark - limit < (rlim_t{1} << bits);
}

// The range a process of no job claims its slice in.
constexpr rlim_t top_of_all_marks = rlim_t{1} << 62;
constexpr int top_mark_bits = 62;

// The limit that carries the mark, and the one a keeper gives the same value to: the limits of
// real-time CPU time (which no process of the host uses) and of file locks (which the system no
// longer enforces).
constexpr int mark_limit = RLIMIT_RTTIME;
constexpr int given_mark_limit = RLIMIT_LOCKS;

std::optional<rlim_t> own_hard_limit(int resource) {
  rlimit own{};
  if (::getrlimit(resource, &own) != 0) return std::nullopt;
  return own.rlim_max;
}

// Lowers this process's mark (and the copy a keeper gives) to `mark`; its children inherit both.
void lower_own_mark(rlim_t mark) {
  for (int resource : {mark_limit, given_mark_limit}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) continue;
    limit.rlim_max = std::min(limit.rlim_max, mark);
    limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    ::setrlimit(resource, &limit);
  }
}

// How many slices a range of 2^`bits` gives holders, and how many jobs one holder's slice of
// 2^`bits` may mark at once, as powers of two: many at the top, fewer for programs that run jobs
// inside jobs, so that ranges stay for a few levels.
constexpr int holder_index_bits(int bits) { return bits < 2 ? -1 : std::min(10, (bits - 2) / 4); }
constexpr int job_index_bits(int bits) { return bits < 2 ? -1 : std::min(16, (bits - 2) / 3); }

// The head of the `index`th (1 on) of 2^`index_bits` ranges carved from the half of a range that
// `half_top` heads, 2^`half_bits` wide: odd multiples of their width, so each has exactly as many
// trailing zero bits as its range is wide.
constexpr rlim_t carved_mark(rlim_t half_top, int half_bits, int index_bits, rlim_t index) {
  return half_top - (2 * index - 1) * (rlim_t{1} << (half_bits - 1 - index_bits));
}

struct JobMarks {
  std::mutex mutex;
  // The process whose marks these are (a fork claims its own, also one into a PID namespace of its
  // own that has this process's id there).
  ThisProcessKey holder{};
  // The slice the next jobs take their marks in; none when none could be had.
  std::optional<rlim_t> slice;
  // Whether that slice is the lowest of its range, taken without a claim of its own (see
  // fallback_slice): held by this holder and perhaps by others, whom another claim is tried against.
  bool shared = false;
  // The range the next claim looks for a slice in.
  std::optional<std::pair<rlim_t, int>> range;
  // How many claims this holder may still try (see take_holder_slice).
  int claims_left = 0;
  // Every slice this holder gave jobs marks in: their orphans stay its to reap.
  std::vector<rlim_t> slices;
  // The marks in use; they come back once their job is gone.
  std::set<rlim_t> in_use;
  // The index of the next mark to try (1 to 2^index bits).
  rlim_t next = 1;
};

JobMarks& job_marks() {
  static auto* marks = new JobMarks;
  return *marks;
}

// The range this process claims its slice in: its head and width in bits; none when there is no
// room.
std::optional<std::pair<rlim_t, int>> range_given() {
  auto own = own_hard_limit(mark_limit);
  auto given = own_hard_limit(given_mark_limit);
  if (!own || *own == 0) return std::nullopt;
  if (*own >= top_of_all_marks) return std::pair{top_of_all_marks, top_mark_bits};
  // The range a keeper gave (the job's mark, or the slice of the holder that started this process).
  if (given == own) return std::pair{*own, mark_width_bits(*own)};
  // A limit set from outside: the widest range at or below it.
  const int bits = 63 - __builtin_clzll(static_cast<unsigned long long>(*own));
  return std::pair{rlim_t{1} << bits, bits};
}

// The hard limits of a process that carry a mark: the mark itself and the copy a keeper gives.
struct HardMarks {
  std::optional<rlim_t> values[2];
};

HardMarks hard_marks_of(pid_t pid);

// The marks at most `high` and above `low` that processes other than this one carry (either limit).
std::vector<rlim_t> marks_carried_within(rlim_t low, rlim_t high) {
  std::vector<rlim_t> carried;
  // Told among /proc's ids by the id /proc gives it, which under an outer namespace's /proc is not
  // getpid()'s (that one names another process there, whose mark would then be taken for no one's).
  const pid_t self = proc_table_view().self;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [stop, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc{} || stop != name.data() + name.size() || pid <= 0 || pid == self) continue;
    for (const auto& theirs : hard_marks_of(pid).values)
      if (theirs && *theirs > low && *theirs <= high) carried.push_back(*theirs);
  }
  std::ranges::sort(carried);
  return carried;
}

bool any_within(const std::vector<rlim_t>& sorted, rlim_t low, rlim_t high) {
  auto above = std::ranges::upper_bound(sorted, low);
  return above != sorted.end() && *above <= high;
}

// How many times a claim lowers this holder's limit to a slice that looked free. Each try after the
// first costs one more look at every process's limits, and any process may lower its own limit into
// the slice a holder just took (a racer of another account can follow each try): without a bound,
// one start could cost a look per slice.
constexpr int slice_claim_tries = 4;

// How many claims a holder tries in all: the first, and one again at each later job while it has
// only the shared slice, so that a range others filled for a while is claimed in once it has room.
// Few: a claim lost to others puts the next shared slice one level deeper.
constexpr int holder_claims = 3;

// The slices of a range: the lower half of the range, carved into 2^index bits (see carved_mark).
struct Slices {
  rlim_t half_top = 0;
  rlim_t half_low = 0;
  int half_bits = 0;
  int index_bits = -1;
  rlim_t count = 0;
  rlim_t head(rlim_t index) const { return carved_mark(half_top, half_bits, index_bits, index); }
};

std::optional<Slices> slices_of(std::pair<rlim_t, int> range) {
  const auto [head, bits] = range;
  Slices slices;
  slices.index_bits = holder_index_bits(bits);
  if (slices.index_bits < 0) return std::nullopt;
  // The lower half of the range: its head has one trailing zero bit less.
  slices.half_top = head - (rlim_t{1} << (bits - 1));
  slices.half_low = head - (rlim_t{1} << bits);
  slices.half_bits = bits - 1;
  slices.count = rlim_t{1} << slices.index_bits;
  return slices;
}

// The first slice of `slices`, in turn from `from` and round to the ones before it, that lies at or
// below `limit` (a hard limit is only ever lowered) and past `lost` (one this holder tried and lost:
// the ones above it are out of reach), and holds none of the `carried` marks.
std::optional<rlim_t> first_free_slice(const Slices& slices, const std::vector<rlim_t>& carried, rlim_t from,
                                       rlim_t limit, rlim_t lost) {
  for (rlim_t step = 0; step < slices.count; ++step) {
    const rlim_t index = (from - 1 + step) % slices.count + 1;
    const rlim_t head = slices.head(index);
    if (index <= lost || head > limit) continue;
    if (!any_within(carried, head - (rlim_t{1} << mark_width_bits(head)), head)) return index;
  }
  return std::nullopt;
}

// Claims a slice of `range` for this holder alone (see above): one that no other process carries a
// limit in, when looked at and again once this process's own limit heads it; every slice in reach is
// looked at, from a place the pid picks and round. At most 1 + slice_claim_tries looks at every
// process. None when no slice could be had.
std::optional<rlim_t> claim_holder_slice(std::pair<rlim_t, int> range) {
  const auto slices = slices_of(range);
  if (!slices) return std::nullopt;
  auto limit = own_hard_limit(mark_limit);
  if (!limit) return std::nullopt;
  auto carried = marks_carried_within(slices->half_low, slices->half_top);
  rlim_t from = static_cast<rlim_t>(::getpid()) % slices->count + 1;
  rlim_t lost = 0;
  for (int tried = 0; tried < slice_claim_tries; ++tried) {
    const auto index = first_free_slice(*slices, carried, from, *limit, lost);
    if (!index) return std::nullopt;
    const rlim_t slice = slices->head(*index);
    lower_own_mark(slice);
    if (own_hard_limit(mark_limit) != slice) return std::nullopt;
    // This look decides the slice, and tells the next try where the others are.
    carried = marks_carried_within(slices->half_low, slices->half_top);
    if (!any_within(carried, slice - (rlim_t{1} << mark_width_bits(slice)), slice)) return slice;
    // Taken by another at the same moment: only the slices below it are still in reach.
    lost = *index;
    limit = slice;
    from = *index + 1;
  }
  return std::nullopt;
}

// The slice a holder gives its jobs marks in when no slice of its range could be claimed (every one
// carries another process's limit, or others took each it tried): the lowest of the range, which
// this holder lowers its own limit to. Others may hold it too, and nothing proves a process of it
// this holder's, as a slice of its own would against a dead holder's orphans. What it keeps is the
// mark itself: an orphan comes to a living holder only from below it, and what this holder starts
// outside its jobs claims in the slice's lower half, never where its jobs' marks are, so a process
// of a job whose keeper a member killed is still found and ended. None when the range has no room.
std::optional<rlim_t> fallback_slice(std::pair<rlim_t, int> range) {
  const auto slices = slices_of(range);
  if (!slices) return std::nullopt;
  const rlim_t slice = slices->head(slices->count);
  lower_own_mark(slice);
  if (own_hard_limit(mark_limit) > slice) return std::nullopt;
  return slice;
}

// Gives this holder a slice for its next jobs: its own claimed one, or the shared one when none could
// be claimed (a later job claims again, within holder_claims).
void take_holder_slice(JobMarks& marks) {
  if (!marks.range || marks.claims_left <= 0) return;
  --marks.claims_left;
  const auto before = own_hard_limit(mark_limit);
  if (auto claimed = claim_holder_slice(*marks.range)) {
    marks.slice = claimed;
    marks.shared = false;
    marks.slices.push_back(*claimed);
    return;
  }
  // A claim that lost the slices it tried left this holder's limit below the shared slice's jobs:
  // its keepers could no longer lower theirs to a mark there, so a new shared slice is taken below.
  if (marks.shared && own_hard_limit(mark_limit) == before) return;
  marks.slice = fallback_slice(*marks.range);
  if (!marks.slice) {
    marks.claims_left = 0;
    return;
  }
  marks.shared = true;
  marks.slices.push_back(*marks.slice);
  // A claim again looks where what this holder starts outside its jobs claims: the lower half of
  // the shared slice, below this holder's own limit.
  marks.range = std::pair{*marks.slice, mark_width_bits(*marks.slice)};
}

// The hard limit the keepers of a new job set: the top of a range in the upper half of this
// holder's slice that no job of this process now has; none when there is no room or every range
// is taken.
std::optional<rlim_t> new_job_mark() {
  auto& marks = job_marks();
  std::lock_guard lock(marks.mutex);
  if (const ThisProcessKey self = this_process_key(); marks.holder != self) {
    marks.holder = self;
    marks.in_use.clear();
    marks.slices.clear();
    marks.next = 1;
    marks.slice.reset();
    marks.shared = false;
    marks.range = range_given();
    marks.claims_left = holder_claims;
    take_holder_slice(marks);
  } else if (marks.shared) {
    take_holder_slice(marks);
  }
  if (!marks.slice) return std::nullopt;
  const int bits = mark_width_bits(*marks.slice);
  const int index_bits = job_index_bits(bits);
  if (index_bits < 0) return std::nullopt;
  const rlim_t count = rlim_t{1} << index_bits;
  for (rlim_t tried = 0; tried < count; ++tried) {
    const rlim_t index = marks.next;
    marks.next = marks.next % count + 1;
    const rlim_t mark = carved_mark(*marks.slice, bits - 1, index_bits, index);
    if (marks.in_use.insert(mark).second) return mark;
  }
  return std::nullopt;
}

void release_job_mark(std::optional<rlim_t> mark) {
  if (!mark) return;
  auto& marks = job_marks();
  std::lock_guard lock(marks.mutex);
  marks.in_use.erase(*mark);
}

// A keeper takes its job's mark before it starts the program. Async-signal-safe.
void take_job_mark(std::optional<rlim_t> mark) {
  if (mark) lower_own_mark(*mark);
}

// The hard limit `label` names in the text of /proc/PID/limits; none when it holds none.
// Async-signal-safe.
std::optional<rlim_t> hard_limit_in(const char* limits, std::size_t got, std::string_view label) {
  const void* found = ::memmem(limits, got, label.data(), label.size());
  if (found == nullptr) return std::nullopt;
  const char* field = static_cast<const char*>(found) + label.size();
  const char* end = limits + got;
  // The soft limit, then the hard one.
  for (int skip = 0; skip < 2; ++skip) {
    while (field < end && *field == ' ') ++field;
    if (skip == 0)
      while (field < end && *field != ' ') ++field;
  }
  constexpr std::string_view unlimited = "unlimited";
  if (static_cast<std::size_t>(end - field) >= unlimited.size() && std::string_view(field, unlimited.size()) == unlimited)
    return RLIM_INFINITY;
  unsigned long long hard = 0;
  if (!leading_number(field, end, hard)) return std::nullopt;
  return static_cast<rlim_t>(hard);
}

// The hard limits of `pid` that carry a mark (the mark itself and the copy a keeper gives), from
// /proc/PID/limits (readable by everyone, whatever the process's users). Either may be lowered on
// its own by a program that uses it (a real-time audio program sets its limit of real-time CPU
// time), which leaves the other where its keeper put it. Plain calls and no allocation: the dying
// leader of a job (a fork of a process that may run other threads) asks it too.
HardMarks hard_marks_of(pid_t pid) {
  if (pid <= 0) return {};
  char limits[4096];
  const std::size_t got = read_proc_file(proc_path(pid, "limits").text, limits, sizeof limits);
  return {{hard_limit_in(limits, got, "Max realtime timeout"), hard_limit_in(limits, got, "Max file locks")}};
}

// Whether either mark of `marks` lies in (low, high]. Async-signal-safe.
bool a_mark_within(const HardMarks& marks, rlim_t low, rlim_t high) {
  for (const auto& value : marks.values)
    if (value && *value > low && *value <= high) return true;
  return false;
}

// Whether `pid` carries the mark of some job of this holder: its limit lies in the upper half of
// this holder's slice, where its jobs' ranges are (a child that claimed a slice of its own, in the
// lower half, is no job's). None before this process made a job.
bool carries_job_mark(pid_t pid) {
  std::vector<rlim_t> slices;
  {
    auto& marks = job_marks();
    std::lock_guard lock(marks.mutex);
    if (marks.holder == this_process_key()) slices = marks.slices;
  }
  const HardMarks carried = hard_marks_of(pid);
  for (rlim_t slice : slices) {
    const int bits = mark_width_bits(slice);
    if (bits < 1) continue;
    // Below the slice's head, which is this holder's own limit and that of every child it started
    // outside its jobs (one that other code of ours forked and reaps itself).
    if (a_mark_within(carried, slice - (rlim_t{1} << (bits - 1)), slice - 1)) return true;
  }
  return false;
}

// Whether `pid` carries the mark of the job whose mark is `mark`: its limit lies in that job's
// range, as it does for everything below the job's keepers, jobs they run included. Any process
// may lower its own limit into the range, so this proves nothing of a process by itself: it is
// asked only through is_orphan_of_lost_keeper. Async-signal-safe.
bool carries_mark_of_job(pid_t pid, rlim_t mark) {
  for (const auto& value : hard_marks_of(pid).values)
    if (value && in_mark_range(*value, mark)) return true;
  return false;
}

// The one proof that a process outside every keeper of a job (an orphan that came to the holder, or
// to where the holder's orphans went once it died; one in the job's control group) is the job's:
// the job lost a keeper (ended other than by itself, so that what hung below it was handed on), and
// the process carries the job's mark. While every keeper lives, or ended by itself with nothing
// left below it, nothing of the job can be outside them, and a process that lowered its limit into
// the job's range is no process of it. Async-signal-safe.
bool is_orphan_of_lost_keeper(pid_t pid, rlim_t mark, bool job_lost_a_keeper) {
  return job_lost_a_keeper && carries_mark_of_job(pid, mark);
}

// Reaps the ended orphans this process adopted as a subreaper. A child that left neither our
// process group nor our session may be one that other code of ours forked itself and waits for,
// so it is left alone.
void reap_adopted_orphans() {
  if (!adopts_orphans()) return;
  // /proc is read by the ids it gives, the children reaped by this namespace's: under an outer
  // namespace's /proc, getpid()'s id there is another process, whose children are none of ours.
  const ProcTableView view = proc_table_view();
  auto self = read_proc_stat(view.self);
  if (!self) return;
  auto& children = own_children();
  for (pid_t shown : children_of(view.self)) {
    auto stat = read_proc_stat(shown);
    // One whose first thread ended while others run is not reported by waitpid yet.
    if (!stat || !has_ended(*stat)) continue;
    const pid_t child = own_id_of_shown_below(shown, view.self, view);
    if (child <= 0) continue;
    if (stat->group == self->group && stat->session == self->session && !carries_job_mark(shown)) continue;
    std::lock_guard lock(children.mutex);
    if (children.count.contains(child)) continue;
    int raw = 0;
    ::waitpid(child, &raw, WNOHANG);
  }
}

std::optional<pid_t> pid_from_name(const std::string& name) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

template <typename Visit>
void for_each_process(Visit visit) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto pid = pid_from_name(it->path().filename().string())) visit(*pid);
  }
}

// A search path in the Windows form, every entry a drive-form folder ("C:\Windows\System32;
// C:\Windows"), is what the Windows program hands a child of its own. Split as a local PATH it
// would be relative names ("C", "\Windows\System32;C") that any working folder fills, so each
// entry stands for its local folder and the result is judged as any other search path.
bool is_windows_search_path(std::string_view search) {
  if (search.empty()) return false;
  while (true) {
    const std::size_t semicolon = search.find(';');
    if (!is_drive_form(search.substr(0, semicolon))) return false;
    if (semicolon == std::string_view::npos) return true;
    search.remove_prefix(semicolon + 1);
  }
}

std::string local_search_path(std::string_view windows_search) {
  std::string local;
  while (!windows_search.empty()) {
    const std::size_t semicolon = windows_search.find(';');
    auto folder = local_system_path(windows_search.substr(0, semicolon));
    // A local name holding the separator would split into entries nobody checked.
    if (folder && folder->string().find(':') == std::string::npos) {
      if (!local.empty()) local += ':';
      local += folder->string();
    }
    if (semicolon == std::string_view::npos) break;
    windows_search.remove_prefix(semicolon + 1);
  }
  return local;
}

// Whatever environment a program is given, its PATH holds trusted folders only: a program looks
// its own helpers up there (tar its gzip, a script every command it runs), so a folder another
// account may write, or the working folder, would decide what runs as this account.
void keep_trusted_search_path(EnvironmentList& env) {
  // The first PATH is the one a program reads.
  std::string search;
  auto first = std::ranges::find_if(env, [](const auto& entry) { return entry.first == "PATH"; });
  if (first != env.end()) search = first->second;
  if (is_windows_search_path(search)) search = local_search_path(search);
  std::erase_if(env, [](const auto& entry) { return entry.first == "PATH"; });
  env.emplace_back("PATH", trusted_search_path(search));
}

// The local folder a temporary-folder variable names: a drive-form value its folder under the
// machine root; a local one with the Windows separator (a home folder's text followed by
// "\AppData\Local\Temp") read with it. None for a relative value.
std::optional<fs::path> local_temporary_folder(std::string_view value) {
  if (is_drive_form(value)) return local_system_path(value);
  if (value.empty() || value.front() != '/') return std::nullopt;
  std::string local(value);
  std::ranges::replace(local, '\\', '/');
  return fs::path(local).lexically_normal();
}

// A folder of `account` alone: its own, a real folder, closed to every other writer, on a way
// nobody else may change. Made (private) where it is missing below a trusted folder.
bool is_private_folder_of(const fs::path& folder, uid_t account) {
  if (account == ::geteuid()) {
    // Made only where it is surely missing, below the nearest folder surely there: a look that
    // failed makes the folder no private one of the account's, never a place to make one.
    const auto there = name_present(folder);
    if (!there) return false;
    if (!*there) {
      fs::path existing = folder.parent_path();
      for (;;) {
        if (existing.empty() || existing == existing.root_path()) break;
        const auto up = name_present(existing);
        if (!up) return false;
        if (*up) break;
        existing = existing.parent_path();
      }
      if (!is_trusted_path(existing, PathKind::folder)) return false;
      if (create_folders_with_mode(folder, 0700)) return false;
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != account) return false;
  // This account's own folder may be shared through its access list with those trusted to write
  // where it does (a protected folder of the service's, as the update run's temporaries are).
  if (account == ::geteuid()) return is_trusted_path(folder, PathKind::folder);
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A child's temporary folders (TEMP, TMP, TMPDIR) are folders of its own account that nobody else
// may write: a program puts its temporaries there and often works in it, and a name another
// account planted there (or in the shared /tmp it would fall back to) would be read or run as this
// account. A value in the Windows form names its local folder; one that is not the account's own
// becomes the account's own temporary folder (for a child of another account: is dropped).
void keep_own_temporary_folders(EnvironmentList& env, uid_t account) {
  std::optional<std::string> own;
  auto own_folder = [&]() -> std::optional<std::string> {
    if (own) return own->empty() ? std::nullopt : own;
    own = std::string();
    if (account != ::geteuid()) return std::nullopt;
    const fs::path folder = known_folder_location(KnownFolder::LocalAppData) / "Temp";
    if (is_private_folder_of(folder, account)) own = folder.string();
    return own->empty() ? std::nullopt : own;
  };
  for (auto it = env.begin(); it != env.end();) {
    if (it->first != "TEMP" && it->first != "TMP" && it->first != "TMPDIR") {
      ++it;
      continue;
    }
    auto local = local_temporary_folder(it->second);
    if (local && is_private_folder_of(*local, account)) {
      it->second = local->string();
    } else if (auto fallback = own_folder()) {
      it->second = *fallback;
    } else {
      it = env.erase(it);
      continue;
    }
    ++it;
  }
}

EnvironmentList build_environment(const ProcessOptions& options) {
  EnvironmentList env;
  if (options.environment) {
    env = *options.environment;
  } else {
    env = current_environment();
    std::erase_if(env, [&](const auto& entry) {
      auto named = [&](const std::string& name) { return name == entry.first; };
      return std::ranges::any_of(options.env_remove, named) ||
             std::ranges::any_of(options.env_set, [&](const auto& set) { return named(set.first); });
    });
    env.insert(env.end(), options.env_set.begin(), options.env_set.end());
  }
  keep_trusted_search_path(env);
  keep_own_temporary_folders(env, options.run_as ? options.run_as->uid : ::geteuid());
  return env;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The descriptors a stdio target needs: the one the child gets and the parent's end of a pipe.
struct StdioEnds {
  int child = -1;   // -1: inherit the parent's stream
  int parent = -1;  // parent's end of a pipe
  bool child_owned = false;  // the child end was opened here and is closed after the start
};

OsResult<StdioEnds> open_stdio(const StdioTarget& target, bool is_input) {
  StdioEnds ends;
  switch (target.kind) {
    case StdioTarget::Kind::inherit: return ends;
    case StdioTarget::Kind::null_device:
      ends.child = ::open("/dev/null", (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (ends.child < 0) return std::unexpected(last_os_error());
      ends.child_owned = true;
      return ends;
    case StdioTarget::Kind::file:
      // A link planted at the path would send the output (or take the input) somewhere else.
      ends.child = is_input ? ::open(target.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                            : open_with_mode(target.path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (ends.child < 0) return std::unexpected(last_os_error());
      ends.child_owned = true;
      return ends;
    case StdioTarget::Kind::descriptor:
      if (target.fd < 0 || ::fcntl(target.fd, F_GETFD) < 0) {
        return std::unexpected(os_error_from_code(win_error::invalid_handle));
      }
      ends.child = target.fd;
      return ends;
    case StdioTarget::Kind::pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
      ends.child = is_input ? fds[0] : fds[1];
      ends.parent = is_input ? fds[1] : fds[0];
      ends.child_owned = true;
      return ends;
    }
  }
  return ends;
}

// What a starting child reports through the report pipe: the errno that kept it from running the
// program (or, from the middle process of a detached start, from forking it).
struct ChildReport {
  // failure: the errno; started: the program's pid, from the keeper of a job's process; unheld: the
  // errno of a job's keeper that could not read its own start where no pidfd holds it.
  enum Kind : int { failure = 1, started = 2, unheld = 3 };
  int kind;
  int value;
};

// Forks the program of a job's keeper or of a detached start's middle process and reports it on
// `report` before the program may go on: a program that ends the process that started it at once (a
// process of a job may end its keeper) would otherwise leave a start that reads as failed while it
// runs. Returns as fork() does; in the parent the report is written. Async-signal-safe: the caller
// is a fork of a process that may run other threads, so the fork runs no fork handlers (theirs take
// locks and may allocate).
pid_t fork_reported_program(int report) {
  int go[2] = {-1, -1};
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ChildReport refused{ChildReport::failure, errno};
    [[maybe_unused]] auto written = ::write(report, &refused, sizeof(refused));
    return -1;
  }
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    ::close(go[1]);
    char reported = 0;
    while (::read(go[0], &reported, 1) < 0 && errno == EINTR) {
    }
    ::close(go[0]);
    return 0;
  }
  const int fork_error = errno;
  ::close(go[0]);
  ChildReport sent{pid < 0 ? ChildReport::failure : ChildReport::started, pid < 0 ? fork_error : pid};
  [[maybe_unused]] auto written = ::write(report, &sent, sizeof(sent));
  ::close(go[1]);
  return pid;
}

// How a child leaves the caller's process group.
enum class GroupMode { keep, new_group, join, new_session };

// Gives every signal the disposition `handler` and blocks none. Async-signal-safe.
void reset_signals(sighandler_t handler) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Makes a forked child the account (its groups, group and user, real, effective and saved), and makes
// sure nothing of the caller's rights is left: 0, or the errno that stopped it. Through the system
// calls themselves, never glibc's setgroups/setgid/setuid: those hand the change to every thread
// glibc lists for the process and wait until each took it, and a child made by _Fork (a job's keeper
// forks its program so) still lists the threads of the process it was forked from. One such thread
// that was still starting at the fork (the sanitizer's background thread in a keeper, say) is waited
// for for ever, and the start with it. The child is its process's only thread, so the calls change
// the whole process. Async-signal-safe, no allocation.
int take_on_account_in_child(const AccountCredentials& account) {
  if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0 ||
      ::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
      ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0)
    return errno;
  if (::geteuid() != account.uid || ::getegid() != account.gid ||
      (account.uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0))
    return EPERM;
  return 0;
}

// Runs in the child between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const char* working_dir,
                            const int (&stdio)[3], const std::vector<int>& inherited, GroupMode group_mode,
                            pid_t group, int cgroup_procs_fd, int min_free_fd, int report_fd,
                            const AccountCredentials* run_as) {
  auto fail = [&](int err) {
    ChildReport report{ChildReport::failure, err};
    [[maybe_unused]] auto written = ::write(report_fd, &report, sizeof(report));
    ::_exit(127);
  };

  // Signal state is inherited from whichever thread started us; the program expects defaults.
  reset_signals(SIG_DFL);

  // Into the job's control group before the program runs, so everything it starts is in it too.
  if (cgroup_procs_fd >= 0 && ::write(cgroup_procs_fd, "0", 1) != 1) fail(errno);
  switch (group_mode) {
    case GroupMode::keep: break;
    case GroupMode::new_group:
    case GroupMode::join:
      if (::setpgid(0, group_mode == GroupMode::join ? group : 0) != 0) fail(errno);
      break;
    case GroupMode::new_session:
      if (::setsid() < 0) fail(errno);
      break;
  }

  // Move the sources out of the way first: one of them may sit on 0..2 or on an inherited number.
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] < 0) continue;
    moved[i] = ::fcntl(stdio[i], F_DUPFD_CLOEXEC, min_free_fd);
    if (moved[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) fail(errno);
  }

  // Everything above the standard streams closes at exec, except the listed descriptors.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                  : 65536;
    for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (int fd : inherited) {
    if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
  }

  if (run_as != nullptr) {
    if (const int refused = take_on_account_in_child(*run_as); refused != 0) fail(refused);
  }
  if (working_dir != nullptr && ::chdir(working_dir) != 0) fail(errno);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

// ---- the keeper of a job's process ------------------------------------------------------------
//
// Every process started in a job has a keeper: a small child of ours that forks the program and is
// its child subreaper, so that every descendant whose parent ends (a daemon's double fork, a
// `setsid cmd &` of a shell that exits) comes to it rather than to init or to us. The job finds its
// processes below its keepers whatever group, session or control group they went to. The keeper
// reports the program's end to its Process (the program is not our child) and ends once nothing is
// left below it. It takes no signal but SIGKILL, and lives outside the job's group and control
// group, so ending the job never ends it first and loses what hangs below it.

// What a keeper tells its Process: the program's wait status, once.
using KeeperReport = int;

// The code a keeper ends with by itself, once nothing of its job is left below it. Any other end
// (a signal, a start that failed, an exit forced on it by a tracer, which only root may be) may
// have handed on what hung below it: the job then lost a keeper.
constexpr int keeper_own_end_code = 71;

// The children of the calling (single-threaded) process that are the job's (all but the hosts no
// job holds), each sent SIGKILL when `kill` says so. /proc lists them by its ids (`view` is this
// process's), which are looked at there and turned into this namespace's for the kill: under an
// outer namespace's /proc the same number is another process here (without pidfds, the id its NSpid
// line gives: a child of this process is of this namespace or below it). A child stays unreaped until
// this process reaps it, so its pid names nobody else. One whose id here cannot be told is counted
// all the same: the keeper does not end while it may run. Async-signal-safe.
std::size_t sweep_own_children(bool kill, const UnheldHosts& hosts, const ProcTableView& view) {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::size_t of_the_job = 0;
  auto take = [&](long pid) {
    if (pid <= 0 || is_unheld_host(static_cast<pid_t>(pid), hosts)) return;
    ++of_the_job;
    if (!kill) return;
    if (const pid_t here = own_id_of_shown_below(static_cast<pid_t>(pid), view.self, view); here > 0)
      ::kill(here, SIGKILL);
  };
  char buffer[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else {
        if (in_number) take(pid);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) take(pid);
  ::close(fd);
  return of_the_job;
}

// Closes every descriptor but those of `keep` (-1: none). Async-signal-safe.
void close_all_but(std::initializer_list<int> keep) {
  int sorted[4] = {-1, -1, -1, -1};
  std::size_t count = 0;
  for (int fd : keep) {
    if (fd < 0 || count == std::size(sorted)) continue;
    std::size_t at = count++;
    for (; at > 0 && sorted[at - 1] > fd; --at) sorted[at] = sorted[at - 1];
    sorted[at] = fd;
  }
  unsigned next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = sorted[i];
    if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(next, ~0U, 0);
}

// What a keeper tells the leader of its job's group on the job's keeper line: that it is there
// (before it starts the program) and that it ends by itself (nothing of the job left below it). A
// keeper that said the first and never the second was lost, and what hung below it was handed on:
// only then does the leader, once the holder died, end what carries the job's mark where the
// holder's orphans went. No program holds the line (it closes at exec), and no process of the
// account can trace a keeper to speak in its stead. The line never blocks a keeper: a leader that
// reads nothing (a process of the account stopped it) would otherwise hold the keeper, and with it
// the holder's start, for as long as it stays stopped. False when the line is full. Async-signal-safe.
constexpr char keeper_began = 's';
constexpr char keeper_ended_by_itself = 'e';

bool tell_keeper_line(int line, const void* what, std::size_t size) {
  if (line < 0) return true;
  ssize_t written;
  do {
    written = ::send(line, what, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(size);
}

bool tell_keeper_line(int line, char what) { return tell_keeper_line(line, &what, 1); }

// This process's start in clock ticks as /proc shows it (its own stat, read through /proc/self, so
// also under an outer namespace's /proc); 0 when it cannot be read, with errno saying why (EIO where
// the text read made no sense). A table that hides others (hidepid) always shows a process its own;
// it cannot be read where no /proc is mounted, under a /proc of a namespace below this process's
// (/proc/self names nobody there), once every descriptor is taken, or where a policy refuses the open.
// Async-signal-safe.
unsigned long long own_start_as_shown() {
  char text[1024];
  StatBrief brief;
  errno = 0;
  const std::size_t got = read_proc_file(proc_path(0, "stat").text, text, sizeof text);
  if (got > 0 && parse_stat_brief(text, got, brief) && brief.start != 0) return brief.start;
  if (got > 0 || errno == 0) errno = EIO;
  return 0;
}

// The keeper's first word: the word, then the keeper's start as /proc shows it (see own_start_as_shown),
// so that where the leader holds it by the id the kernel tells of the sender, a process that took
// that id once the keeper was reaped is never taken for it, looked for at once or only later. A
// sender tells only of itself (the kernel names it), so a false start only leaves it unfound.
struct KeeperBegan {
  char word = keeper_began;
  char start[sizeof(unsigned long long)] = {};
};

// The keeper's first word, with a pidfd of itself beside it: the leader then holds this very keeper
// (no pid it could lose to another process) and can end it should the holder die while it is
// stopped, also for a job with no mark to find it by. Without pidfds the word goes alone, with the
// keeper's start. 0 once told; else why the keeper may start nothing: EAGAIN when the line is full,
// or, without a pidfd, why its own start could not be read. A keeper held by its id alone whose start
// is unknown is found for no process (its id may be a newcomer's), so a dying leader of a job with no
// mark could end nothing below it: the start is refused, saying why, rather than run a program that
// nothing would end. Async-signal-safe.
int tell_keeper_began(int line) {
  if (line < 0) return 0;
  KeeperBegan began;
  const unsigned long long start = own_start_as_shown();
  const int unread = start == 0 ? errno : 0;
  std::memcpy(began.start, &start, sizeof start);
#ifdef SYS_pidfd_open
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
#else
  const int self = -1;
#endif
  if (self < 0 && start == 0) return unread;
  if (self < 0) return tell_keeper_line(line, &began, sizeof began) ? 0 : EAGAIN;
  iovec data{&began, sizeof began};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &self, sizeof self);
  ssize_t written;
  do {
    written = ::sendmsg(line, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  ::close(self);
  return written == static_cast<ssize_t>(sizeof began) ? 0 : EAGAIN;
}

// An end the full line refused leaves the keeper taken for lost: the dying leader then ends what
// carries the job's mark where the holder's orphans went, never less than it would.
[[noreturn]] void end_keeper_by_itself(int line) {
  [[maybe_unused]] const bool told = tell_keeper_line(line, keeper_ended_by_itself);
  ::_exit(keeper_own_end_code);
}

// A pidfd of the holder (the process that forked this keeper, `holder` by its pid there), which
// turns readable once the holder has ended however it ended; -1 when the kernel gives none, or when
// the holder has already ended (`gone`). The job's life line alone cannot tell a keeper that its
// holder died: every fork of the holder starts with a copy of the line's write end (a job's leader,
// another job's keeper, a fork of other code that never execs), and one stopped before it closed it
// (by any process of the account) would hold the line open for as long as it stays stopped, with
// the job's programs running on after their holder. Taken while the holder is still our parent, so
// the pid named it when the pidfd was opened. Where no pidfd can be had (an older kernel, or a
// filter of system calls that refuses pidfd_open), the keeper looks at its parent instead (see
// holder_looks_gone). Async-signal-safe.
int watch_holder(pid_t holder, bool& gone) {
  const int watch = open_pidfd(holder);
  gone = ::getppid() != holder;
  if (gone && watch >= 0) {
    ::close(watch);
    return -1;
  }
  return watch;
}

// How often a keeper without a pidfd of its holder looks whether its holder has ended.
constexpr int holder_look_ms = 50;

// Whether the holder has ended, for a keeper that holds no pidfd of it: the keeper is the holder's
// own child, and it is handed to a reaper only once the holder's last thread has ended (a thread of
// the holder that ends, the one that forked the keeper among them, hands it to another thread of
// the holder, whose process id is the same). Async-signal-safe.
bool holder_looks_gone(pid_t holder) { return ::getppid() != holder; }

// The keeper's life after the program started: async-signal-safe calls only (it is a fork of a
// process that may run other threads).
[[noreturn]] void run_keeper(pid_t holder, pid_t program, int channel, int life, int line, bool kill_on_close,
                             const UnheldHosts& hosts) {
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  const int ended_fd = ::signalfd(-1, &child_ended, SFD_NONBLOCK | SFD_CLOEXEC);
  bool holder_gone = false;
  int holder_watch = watch_holder(holder, holder_gone);
  // The program is not reaped before its Process holds a pidfd of it: until then its pid cannot
  // be anyone else's. A holder that ended first holds none, and nobody else can send the word: a
  // copy of its end of the channel that a stopped fork of it kept would hold the keeper here.
  while (!holder_gone) {
    pollfd waits[2] = {{channel, POLLIN, 0}, {holder_watch, POLLIN, 0}};
    const int ready = ::poll(waits, 2, holder_watch < 0 ? holder_look_ms : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      holder_gone = holder_looks_gone(holder);
      continue;
    }
    if (ready > 0 && (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char ack = 0;
      while (::read(channel, &ack, 1) < 0 && errno == EINTR) {
      }
    }
    break;
  }
  // How /proc shows this keeper, for the sweeps of its children (plain calls).
  const ProcTableView view = proc_table_view();
  bool reported = false;
  bool killing = holder_gone && kill_on_close;
  for (;;) {
    for (;;) {
      int raw = 0;
      const pid_t done = ::waitpid(-1, &raw, WNOHANG);
      if (done > 0) {
        if (done == program && !reported) {
          KeeperReport report = raw;
          [[maybe_unused]] auto sent = ::send(channel, &report, sizeof report, MSG_NOSIGNAL);
          ::close(channel);
          reported = true;
        }
        continue;
      }
      if (done < 0 && errno == ECHILD) end_keeper_by_itself(line);
      break;
    }
    // Once the program has ended, a keeper left only with hosts no job holds (of a service or a task
    // the program started) ends: those are not the job's to hold or to end.
    if ((killing || reported) && sweep_own_children(killing, hosts, view) == 0) end_keeper_by_itself(line);
    pollfd fds[3] = {{ended_fd, POLLIN, 0}, {life, POLLIN, 0}, {holder_watch, POLLIN, 0}};
    // Without a pidfd of its holder, the keeper looks at its parent between its waits.
    const bool looks_at_parent = !holder_gone && holder_watch < 0;
    const int wait_ms = killing ? 10 : ended_fd < 0 || looks_at_parent ? holder_look_ms : -1;
    ::poll(fds, 3, wait_ms);
    if (ended_fd >= 0) {
      signalfd_siginfo info;
      while (::read(ended_fd, &info, sizeof info) > 0) {
      }
    }
    if (life >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char byte = 0;
      if (::read(life, &byte, 1) <= 0) {
        // The job was let go, or its holder is gone.
        ::close(life);
        life = -1;
        killing = kill_on_close;
      }
    }
    if (holder_watch >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // The holder is gone, whoever still holds a copy of the life line.
      ::close(holder_watch);
      holder_watch = -1;
      holder_gone = true;
      killing = killing || kill_on_close;
    } else if (looks_at_parent && holder_looks_gone(holder)) {
      holder_gone = true;
      killing = killing || kill_on_close;
    }
  }
}

// The id /proc shows for `own`, a child of this process not yet reaped (a keeper, a job's leader), so
// neither id passes to another meanwhile: through a pidfd, or where none may be had under an outer
// /proc, the child of this process whose NSpid line gives `own` at this namespace's depth. 0 when
// it cannot be told.
pid_t shown_of_own_child(pid_t own, const ProcTableView& view) {
  const pid_t shown = shown_id_of_own(own, view);
  if (shown > 0 || view.depth <= 1 || own <= 0 || kernel_gives_pidfds()) return shown;
  for (pid_t child : children_of(view.self))
    if (own_id_of_shown_below(child, view.self, view) == own) return child;
  return 0;
}

// The id /proc shows for `own`, a process of this namespace (as a job's control group lists it):
// through a pidfd, or where none may be had under an outer /proc, found among this namespace's
// processes by a walk of /proc. 0 when it cannot be told.
pid_t shown_of_own_in_this_namespace(pid_t own, const ProcTableView& view) {
  const pid_t shown = shown_id_of_own(own, view);
  if (shown > 0 || view.depth <= 1 || own <= 0 || kernel_gives_pidfds()) return shown;
  const auto found = shown_of_own_found_in_this_namespace(own, view, proc_look_deadline());
  return found ? found->shown : 0;
}

// The start in clock ticks /proc shows for `own`, a process of this namespace that cannot have been
// reaped yet (a job's program before its keeper was told it may reap it); 0 when it cannot be read.
unsigned long long start_of_unreaped(pid_t own, const ProcTableView& view) {
  const pid_t shown = shown_of_own_in_this_namespace(own, view);
  const auto stat = shown > 0 ? read_proc_stat(shown) : std::nullopt;
  return stat ? stat->start_time : 0;
}

// Whether the process of this namespace that this process's calls name `own` is still the one that
// started at `start` (see start_of_unreaped) and runs: true while it is, false once it ended or a
// newcomer took its id; none when /proc cannot tell (no start was read, or the id is not found
// there). A job's program no pidfd holds is judged so once its keeper is gone: its id alone may be
// anyone's by then.
std::optional<bool> runs_as_started(pid_t own, unsigned long long start, const ProcTableView& view) {
  if (own <= 0 || start == 0) return std::nullopt;
  const pid_t shown = shown_of_own_in_this_namespace(own, view);
  const auto stat = shown > 0 ? read_proc_stat(shown) : std::nullopt;
  if (!stat) return std::nullopt;
  return !has_ended(*stat) && stat->start_time == start;
}

// Why a job's program no pidfd holds was not signalled while its id still runs: /proc, which alone
// tells it from a newcomer at that id, could not be read for it (`failure`, the errno of that read,
// where it left one that says more than "not found").
OsError untold_program(pid_t own, int failure) {
  const bool says_why = failure != 0 && failure != ENOENT && failure != ESRCH;
  OsError error = says_why ? os_error_from_errno(failure) : os_error_from_code(win_error::access_denied);
  error.message = "whether process " + std::to_string(own) + " is still the program started could not be told: " +
                  (says_why ? error.message : "/proc does not show it");
  return error;
}

// The same for each of `owns`, in their order: where no pidfd may be had under an outer /proc, all
// found by one walk of /proc, never one walk for each.
std::vector<pid_t> shown_of_owns_in_this_namespace(const std::vector<pid_t>& owns, const ProcTableView& view) {
  std::vector<pid_t> shown(owns.size(), 0);
  std::vector<pid_t> unshown;
  for (std::size_t i = 0; i < owns.size(); ++i) {
    shown[i] = shown_id_of_own(owns[i], view);
    if (shown[i] <= 0 && view.depth > 1 && owns[i] > 0 && !kernel_gives_pidfds()) unshown.push_back(owns[i]);
  }
  if (unshown.empty()) return shown;
  const auto found = shown_of_owns_found_in_this_namespace(unshown, view, proc_look_deadline());
  for (std::size_t i = 0; i < owns.size(); ++i)
    if (const auto at = found.find(owns[i]); shown[i] <= 0 && at != found.end()) shown[i] = at->second.shown;
  return shown;
}

// Programs started detached, by the id /proc shows and the start time it gives: not a job's, even
// when they come to a holder that adopts orphans.
std::set<std::pair<pid_t, unsigned long long>>& detached_programs() {
  static std::set<std::pair<pid_t, unsigned long long>> programs;
  return programs;
}

// `pid` is fork()'s (the middle process's, of this namespace): /proc is read by the id it shows.
void note_detached_program(pid_t pid) {
  const pid_t shown = shown_of_own_in_this_namespace(pid, proc_table_view());
  if (shown <= 0) return;
  auto stat = read_proc_stat(shown);
  if (!stat) return;
  auto& children = own_children();
  std::lock_guard lock(children.mutex);
  auto& programs = detached_programs();
  std::erase_if(programs, [](const auto& program) {
    auto now = read_proc_stat(program.first);
    return !now || has_ended(*now) || now->start_time != program.second;
  });
  programs.emplace(shown, stat->start_time);
}

// The orphans this process adopted that may have come from a job's keeper: neither a child we
// forked nor a program started detached, by the ids /proc shows them by. Which job's (if any) only
// the proof of is_orphan_of_lost_keeper tells: not a child other code of ours started, not what a
// detached program started, not what another job left.
std::vector<pid_t> adopted_orphans(detail::JobLookBudget* budget) {
  std::vector<pid_t> adopted;
  if (!adopts_orphans()) return adopted;
  auto& children = own_children();
  // As reap_adopted_orphans: /proc by its ids, the children counted and answered by this
  // namespace's.
  const ProcTableView view = proc_table_view();
  for (pid_t shown : children_of(view.self, budget)) {
    if (budget != nullptr && !budget->take()) break;
    auto stat = read_proc_stat(shown);
    if (!stat || has_ended(*stat)) continue;
    const pid_t child = own_id_of_shown_below(shown, view.self, view);
    if (child <= 0) continue;
    std::lock_guard lock(children.mutex);
    if (children.count.contains(child) || detached_programs().contains({shown, stat->start_time})) continue;
    adopted.push_back(shown);
  }
  return adopted;
}

// Whether `keeper`, a child of ours not yet reaped, ended other than by itself (see
// keeper_own_end_code; an end that cannot be read counts as lost). It stays unreaped, so its pid
// names nobody else.
bool keeper_was_lost(pid_t keeper) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  if (info.si_pid != keeper) return false;  // still running
  return !(info.si_code == CLD_EXITED && info.si_status == keeper_own_end_code);
}

// Keepers of jobs that were let go while something still ran below them: still children of ours,
// reaped once they end.
std::vector<pid_t>& released_keepers() {
  static std::vector<pid_t> keepers;
  return keepers;
}

void reap_released_keepers() {
  auto& children = own_children();
  std::lock_guard lock(children.mutex);
  std::erase_if(released_keepers(), [](pid_t keeper) {
    int raw = 0;
    return wait_own_child(keeper, &raw, WNOHANG) != 0;
  });
}

void release_keepers(std::vector<pid_t> keepers) {
  auto& children = own_children();
  {
    std::lock_guard lock(children.mutex);
    auto& released = released_keepers();
    released.insert(released.end(), keepers.begin(), keepers.end());
  }
  reap_released_keepers();
}

}  // namespace

// ---- start ----------------------------------------------------------------------------------

namespace {
void let_go_of_job_cgroup(const std::string& folder);
}  // namespace

struct Job::Tracking {
  // A group the job still names is this process's until the job goes; then any sweep may take it
  // once it is empty.
  ~Tracking() { let_go_of_job_cgroup(cgroup); }
  std::mutex mutex;
  // Folder of the job's control group; empty when the job has none.
  std::string cgroup;
  // Processes found in the job at the last look, by pid and start time: an orphan among them
  // stays the job's once it hangs under this process instead of a process of the job.
  // With each, its id here as it was found (an id read from below a process of this namespace).
  std::map<std::pair<pid_t, unsigned long long>, pid_t> seen;
  // The keepers of the job's processes (children of ours, unreaped, so their pids name nobody
  // else): each is the child subreaper of one started process, and every descendant of that process
  // whose parent ends comes to it, so the job finds them all below its keepers.
  std::vector<pid_t> keepers;
  // Whether a keeper of the job ended other than by itself once nothing of the job hung below it
  // (killed, say, by a process of the job): only then can a process of the job have come to this
  // process, or be found in the job's control group outside every keeper, and only then is the
  // mark asked of such a process. Any process may lower its own limit into the job's range; while
  // every keeper lives or ended by itself, one that did so is no process of the job.
  bool lost_keeper = false;
  // Keepers that still ran at the last look but whose id /proc shows could not be told, so that
  // what runs below them went unseen: the job has not ended while one runs.
  std::size_t unseen_keepers = 0;
  // The hard limit of real-time CPU time that the job's keepers set for everything below them.
  std::optional<rlim_t> mark = new_job_mark();
  // What this job never holds.
  UnheldHosts unheld = unheld_hosts();
  // The job's life line: the keepers hold the read end, this process the write end. When it
  // closes (the job let go, or this process gone however it ended), the keepers of a
  // kill-on-close job end everything below them.
  int life_read = -1;
  int life_write = -1;
  // The write end of the job's keeper line (see tell_keeper_line), which each keeper holds; its
  // leader holds the read end.
  int keeper_line_write = -1;
  // Set while one start forks the job's leader: the starts at the same moment wait for it, so the
  // job gets one group, and no lock is held across the fork.
  bool opening = false;
  std::condition_variable opened;
  // The pipe folders of the accounts the job's programs run as, noted before the first of each
  // started (see sweep_pipes_left).
  std::vector<PipeFolderNote> pipe_notes;
};

namespace {
std::string make_job_cgroup();
}  // namespace

namespace detail {

struct JobEntry {
  // The group a process of the job joins, the control group file it writes itself into, and the
  // read end of the job's life line its keeper holds.
  pid_t group = 0;
  std::string cgroup_procs;
  int life_read = -1;
  int keeper_line = -1;
  bool kill_on_close = true;
  std::optional<rlim_t> mark;
  UnheldHosts unheld;
};

struct JobAccess {
  static OsResult<JobEntry> prepare(Job& job) {
    if (auto opened = job.open_group(); !opened) return std::unexpected(opened.error());
    JobEntry entry;
    entry.kill_on_close = job.kill_on_close_;
    std::lock_guard lock(job.tracking_->mutex);
    entry.group = *job.group_;
    if (!job.tracking_->cgroup.empty()) entry.cgroup_procs = job.tracking_->cgroup + "/cgroup.procs";
    entry.life_read = job.tracking_->life_read;
    entry.keeper_line = job.tracking_->keeper_line_write;
    entry.mark = job.tracking_->mark;
    entry.unheld = job.tracking_->unheld;
    return entry;
  }

  static void note_pipes_of(Job& job, uid_t account) { job.note_pipes_of(account); }

  // The keeper of a process just started in the job.
  static void add_keeper(Job& job, pid_t keeper) {
    std::lock_guard lock(job.tracking_->mutex);
    job.tracking_->keepers.push_back(keeper);
  }

  // The control group file a start writes itself into, after `failed` could not be opened (the
  // group was removed under the job): that of the group another start made again meanwhile, or of
  // one made now, so the job still holds everything. Empty when none can be made; the job then
  // keeps the name it had, and its next start tries again.
  static std::string renewed_group_procs(Job& job, const std::string& failed) {
    std::lock_guard lock(job.tracking_->mutex);
    const std::string current = job.tracking_->cgroup + "/cgroup.procs";
    if (!job.tracking_->cgroup.empty() && current != failed) return current;
    std::string made = make_job_cgroup();
    if (made.empty()) return {};
    let_go_of_job_cgroup(job.tracking_->cgroup);
    job.tracking_->cgroup = std::move(made);
    return job.tracking_->cgroup + "/cgroup.procs";
  }
};

}  // namespace detail

namespace {

// A child that runs the program: the pid and the parent's ends of its pipes.
struct Started {
  pid_t pid = -1;
  int pipes[3] = {-1, -1, -1};
  // For a process of a job: its pidfd and the channel its keeper reports its end on; where no pidfd
  // could be had, its start (see start_of_unreaped).
  int pidfd = -1;
  unsigned long long start = 0;
  int keeper_channel = -1;
  pid_t keeper_pid = -1;
};

// Starts the program; with `detached`, through a middle process that forks it in a session of
// its own and exits at once, so the program is nobody's child of ours. Either way the result
// comes back only once the program runs: the report pipe closes at its exec, and until then
// carries the errno that stopped it.
OsResult<Started> launch(const ProcessOptions& options, bool detached) {
  if (options.program.empty()) return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  for (int fd : options.inherited_fds) {
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  }
  reap_adopted_orphans();
  reap_released_keepers();
  Job* job = detached ? nullptr : options.job;

  // Everything the child touches is built here, before fork.
  const std::string program = options.program.string();
  std::vector<std::string> arg_texts;
  arg_texts.push_back(options.argv0.value_or(program));
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_texts;
  for (const auto& [name, value] : build_environment(options)) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_texts) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();
  const AccountCredentials* run_as = options.run_as ? &*options.run_as : nullptr;

  StdioEnds ends[3];
  int report[2] = {-1, -1};
  int cgroup_procs = -1;
  // A job's process: our end and the keeper's end of the channel it reports on.
  int channel[2] = {-1, -1};
  auto release_all = [&](bool keep_parent) {
    for (auto& end : ends) {
      if (end.child_owned) close_fd(end.child);
      if (!keep_parent) close_fd(end.parent);
    }
    close_fd(report[0]);
    close_fd(report[1]);
    close_fd(cgroup_procs);
    close_fd(channel[1]);
    if (!keep_parent) close_fd(channel[0]);
  };
  const StdioTarget* targets[3] = {&options.stdin_target, &options.stdout_target, &options.stderr_target};
  // A pipe's ends are made under the fork lock below; a file is opened here, as its open may wait
  // (on a FIFO at the path, say) and must not hold every fork of the process meanwhile.
  auto open_targets = [&](bool pipes) -> OsStatus {
    for (int i = 0; i < 3; ++i) {
      if ((targets[i]->kind == StdioTarget::Kind::pipe) != pipes) continue;
      auto opened = open_stdio(*targets[i], i == 0);
      if (!opened) return std::unexpected(opened.error());
      ends[i] = *opened;
    }
    return {};
  };
  if (auto opened = open_targets(false); !opened) {
    release_all(false);
    return std::unexpected(opened.error());
  }

  GroupMode group_mode = GroupMode::keep;
  pid_t group = 0;
  detail::JobEntry entry;
  if (detached) {
    group_mode = GroupMode::new_session;
  } else if (job != nullptr) {
    // Before the program runs: what it binds in its account's pipe folder is told from what was there.
    detail::JobAccess::note_pipes_of(*job, run_as != nullptr ? run_as->uid : ::geteuid());
    auto joined = detail::JobAccess::prepare(*job);
    if (!joined) {
      release_all(false);
      return std::unexpected(joined.error());
    }
    entry = *joined;
    group_mode = GroupMode::join;
    group = entry.group;
    // A group removed under the job is made again (a few times over, as it may go again meanwhile).
    for (int attempt = 0; !entry.cgroup_procs.empty(); ++attempt) {
      cgroup_procs = ::open(entry.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (cgroup_procs >= 0) break;
      const int failure = errno;
      std::string renewed;
      if ((failure == ENOENT || failure == ENODEV) && attempt < group_renewals) {
        renewed = detail::JobAccess::renewed_group_procs(*job, entry.cgroup_procs);
      }
      if (renewed.empty()) {
        release_all(false);
        return std::unexpected(os_error_from_errno(failure));
      }
      entry.cgroup_procs = std::move(renewed);
    }
  } else if (options.new_process_group) {
    group_mode = GroupMode::new_group;
  }

  // The report line's write end, and the keeper's end of its channel, live in this process only
  // while it holds the lock every fork of the process takes (the fork handlers above): a child
  // another thread forks meanwhile (a second start's keeper or middle process, a job's leader, a
  // fork of other code that never execs) cannot take one with it, and so cannot keep this start
  // waiting for the line's end for as long as that child lives. Taken after the job's group is
  // opened, which forks its leader and waits for another thread's opening.
  // The pipes of the standard streams are made under it too, and the ends the child takes are closed
  // here before it is let go: a child forked meanwhile with the write end of the program's output
  // would keep the output's reader from its end for as long as that child lives.
  std::unique_lock forks(own_children().mutex);
  if (auto opened = open_targets(true); !opened) {
    release_all(false);
    return std::unexpected(opened.error());
  }
  int stdio[3] = {ends[0].child, ends[1].child, ends[2].child};
  // A line, not a pipe: a process of the account that opened a pipe's end again through /proc
  // could report a stranger's pid as the program started (and have it signalled as the program
  // later).
  if (!open_process_line(report) || (job != nullptr && !open_process_line(channel, /*packets=*/true))) {
    auto error = last_os_error();
    release_all(false);
    return std::unexpected(error);
  }

  int min_free_fd = std::max({3, report[0], report[1], stdio[0], stdio[1], stdio[2], cgroup_procs}) + 1;
  for (int fd : options.inherited_fds) min_free_fd = std::max(min_free_fd, fd + 1);

  // Which process the keeper watches for its holder's end.
  const pid_t holder = ::getpid();
  pid_t pid = fork_own_child();
  if (pid < 0) {
    auto error = last_os_error();
    release_all(false);
    return std::unexpected(error);
  }
  if (pid == 0) {
    if (job != nullptr) {
      // The keeper: no signal but SIGKILL ends it; the program's end comes to it as SIGCHLD.
      reset_signals(SIG_IGN);
      ::signal(SIGCHLD, SIG_DFL);
      sigset_t child_ended;
      sigemptyset(&child_ended);
      sigaddset(&child_ended, SIGCHLD);
      ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      // No process of the account can trace the keeper and make it end in its stead.
      ::prctl(PR_SET_DUMPABLE, 0);
      take_job_mark(entry.mark);
      // A keeper its leader cannot count, or cannot hold, starts nothing: what it left would never be
      // taken for lost, or never ended.
      if (const int unheld = tell_keeper_began(entry.keeper_line); unheld != 0) {
        ChildReport refused{unheld == EAGAIN ? ChildReport::failure : ChildReport::unheld, unheld};
        [[maybe_unused]] auto written = ::write(report[1], &refused, sizeof(refused));
        ::_exit(127);
      }
      const pid_t program_pid = fork_reported_program(report[1]);
      if (program_pid == 0) {
        run_child(program.c_str(), argv.data(), envp.data(), working_dir.empty() ? nullptr : working_dir.c_str(), stdio,
                  options.inherited_fds, group_mode, group, cgroup_procs, min_free_fd, report[1], run_as);
      }
      if (program_pid < 0) ::_exit(127);
      // Also from this side, so that the group exists whichever process runs first.
      ::setpgid(program_pid, group);
      close_all_but({channel[1], entry.life_read, entry.keeper_line});
      run_keeper(holder, program_pid, channel[1], entry.life_read, entry.keeper_line, entry.kill_on_close,
                 entry.unheld);
    }
    if (detached) {
      // The middle process: it leaves the program to init (or our subreaper) and ends at once.
      if (fork_reported_program(report[1]) != 0) ::_exit(0);
    }
    run_child(program.c_str(), argv.data(), envp.data(), working_dir.empty() ? nullptr : working_dir.c_str(), stdio,
              options.inherited_fds, group_mode, group, cgroup_procs, min_free_fd, report[1], run_as);
  }

  close_fd(report[1]);
  close_fd(channel[1]);
  for (auto& end : ends)
    if (end.child_owned) close_fd(end.child);
  forks.unlock();
  // Also set from this side, so that the group exists whichever process runs first.
  if (group_mode == GroupMode::new_group) ::setpgid(pid, pid);

  // Every write end is gone once the program runs (close-on-exec) and the middle process or the
  // keeper, if any, has gone on.
  std::optional<int> failure;
  bool keeper_unheld = false;
  pid_t program_pid = job != nullptr ? -1 : pid;
  for (;;) {
    ChildReport received{};
    ssize_t got = ::read(report[0], &received, sizeof(received));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(received))) break;
    if (received.kind == ChildReport::failure || received.kind == ChildReport::unheld) failure = received.value;
    if (received.kind == ChildReport::unheld) keeper_unheld = true;
    if (received.kind == ChildReport::started && job != nullptr) program_pid = received.value;
    if (received.kind == ChildReport::started && detached) note_detached_program(received.value);
  }
  if (!failure && program_pid <= 0) failure = ECHILD;  // the keeper ended before it forked
  Started started;
  if (!failure && job != nullptr) {
    // The keeper reaps the program only after this, so the pidfd names the program.
    started.pidfd = open_pidfd(program_pid);
    if (started.pidfd < 0) started.start = start_of_unreaped(program_pid, proc_table_view());
    char ack = 1;
    [[maybe_unused]] auto sent = ::send(channel[0], &ack, 1, MSG_NOSIGNAL);
    started.keeper_channel = std::exchange(channel[0], -1);
    started.keeper_pid = pid;
    detail::JobAccess::add_keeper(*job, pid);
  }
  if (failure || detached) {
    // A keeper left without its program ends once it has reaped it.
    close_fd(channel[0]);
    int raw = 0;
    wait_own_child(pid, &raw, 0);
  }
  if (failure) {
    release_all(false);
    OsError error = os_error_from_errno(*failure);
    // The code is what a caller that keeps the code alone (a service's start) tells: the keeper's
    // own /proc file was missing, never the program, so a missing file's code would send the owner
    // looking for a program that is there.
    if (keeper_unheld)
      error = OsError{win_error::not_supported,
                      "the job's keeper could not read its own start in /proc, by which the job holds it where no "
                      "pidfd may be opened, so nothing was started: " + error.message};
    return std::unexpected(error);
  }

  release_all(true);
  started.pid = program_pid;
  for (int i = 0; i < 3; ++i) started.pipes[i] = ends[i].parent;
  return started;
}

}  // namespace

OsResult<Process> start_process(const ProcessOptions& options) {
  auto started = launch(options, /*detached=*/false);
  // A job's group removed between the opening of its file and the new process's move into it
  // refuses the move (ENODEV, which no program's start gives otherwise): the start goes again and
  // makes the group again. A missing program is never started twice.
  for (int again = 0; !started && options.job != nullptr && again < group_renewals &&
                      started.error().code == os_error_from_errno(ENODEV).code;
       ++again) {
    started = launch(options, /*detached=*/false);
  }
  if (!started) return std::unexpected(started.error());
  Process process;
  process.pid_ = started->pid;
  process.pidfd_ = started->keeper_channel >= 0 ? started->pidfd : open_pidfd(started->pid);
  process.start_ = started->start;
  process.keeper_channel_ = started->keeper_channel;
  process.keeper_pid_ = started->keeper_pid;
  process.kept_ = started->keeper_channel >= 0;
  process.stdin_pipe_ = started->pipes[0];
  process.stdout_pipe_ = started->pipes[1];
  process.stderr_pipe_ = started->pipes[2];
  return process;
}

OsStatus start_detached_process(const ProcessOptions& options) {
  auto started = launch(options, /*detached=*/true);
  if (!started) return std::unexpected(started.error());
  // Only pipes the caller asked for would tie it to the program; a detached start keeps none.
  for (int fd : started->pipes) {
    if (fd >= 0) ::close(fd);
  }
  return {};
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const std::string search = environment_value("PATH").value_or("/usr/bin:/bin");
  std::string_view rest = search;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry names the working folder (or one below it), which holds whatever
    // was put there: never searched for a bare name.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      // A folder the process may not search is passed over, as the system's own search does; any
      // other failed look (a loop of links, a failing disk) ends the search: a program found past
      // it may not be the one the search path names first.
      const auto type = path_type(candidate);
      if (!type && type.error().code != win_error::access_denied) return std::nullopt;
      if (type && *type == fs::file_type::regular && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// ---- Process --------------------------------------------------------------------------------

Process::~Process() {
  if (pid_ > 0 && !status_ && !unlearnt_) (void)try_wait();
  close_all();
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      start_(std::exchange(other.start_, 0)),
      keeper_channel_(std::exchange(other.keeper_channel_, -1)),
      keeper_pid_(std::exchange(other.keeper_pid_, -1)),
      kept_(std::exchange(other.kept_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      unlearnt_(std::exchange(other.unlearnt_, std::nullopt)),
      stdin_pipe_(std::exchange(other.stdin_pipe_, -1)),
      stdout_pipe_(std::exchange(other.stdout_pipe_, -1)),
      stderr_pipe_(std::exchange(other.stderr_pipe_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_ && !unlearnt_) (void)try_wait();
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    start_ = std::exchange(other.start_, 0);
    keeper_channel_ = std::exchange(other.keeper_channel_, -1);
    keeper_pid_ = std::exchange(other.keeper_pid_, -1);
    kept_ = std::exchange(other.kept_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    unlearnt_ = std::exchange(other.unlearnt_, std::nullopt);
    stdin_pipe_ = std::exchange(other.stdin_pipe_, -1);
    stdout_pipe_ = std::exchange(other.stdout_pipe_, -1);
    stderr_pipe_ = std::exchange(other.stderr_pipe_, -1);
  }
  return *this;
}

void Process::close_all() {
  close_fd(pidfd_);
  close_fd(keeper_channel_);
  close_fd(stdin_pipe_);
  close_fd(stdout_pipe_);
  close_fd(stderr_pipe_);
}

namespace {

// Takes the keeper's report from `channel` without waiting: its length, 0 once the keeper is gone
// without one, -1 with errno set (EAGAIN while the keeper has yet to send it). A read that does not
// wait looks for a packet first and at the line's end after, apart: a report the keeper queued and
// closed its end behind in between is told as the end with nothing sent. Once the end is seen,
// everything sent before it is queued, so a second read tells that report from a keeper that ended
// without a word.
ssize_t receive_keeper_report(int channel, KeeperReport& report) {
  ssize_t got = -1;
  for (int reads = 0; reads < 2; ++reads) {
    do {
      got = ::recv(channel, &report, sizeof report, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got != 0) break;
  }
  return got;
}

}  // namespace

bool Process::take_keeper_report() {
  KeeperReport report = 0;
  const ssize_t got = receive_keeper_report(keeper_channel_, report);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  // An error here (a reset: the keeper was killed before it read what we sent) also means the
  // keeper is gone.
  close_fd(keeper_channel_);
  if (got == static_cast<ssize_t>(sizeof report)) {
    status_ = status_from_wait(report);
    if (!status_) unlearnt_ = unlearnt_end(pid_, "what its keeper reported tells no end");
    close_fd(pidfd_);
    return true;
  }
  // The keeper is gone without a word: the program's end can no longer be learnt, only seen.
  return false;
}

OsResult<std::optional<ExitStatus>> Process::try_wait() {
  if (status_) return status_;
  if (unlearnt_) return std::unexpected(*unlearnt_);
  if (pid_ <= 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  if (keeper_channel_ >= 0) {
    if (take_keeper_report()) return try_wait();
    if (keeper_channel_ >= 0) {
      // A program that has already ended is told as ended: its keeper reaps it and reports as
      // soon as it runs, however busy the machine, so wait for that report for as long as the
      // keeper can still give it. A stopped keeper cannot: then the program counts as running
      // until it goes on. Nor can a keeper still asleep a slice after the end: the end wakes it
      // (it stays runnable until it has reported), so it sleeps on because it cannot reap the
      // program yet (a tracer holds the program's end, or the keeper is frozen). Signals cut the
      // wait short but do not start it over.
      pollfd ended{pidfd_, POLLIN, 0};
      if (pidfd_ < 0 || ::poll(&ended, 1, 0) != 1) return std::optional<ExitStatus>();
      pollfd report{keeper_channel_, POLLIN, 0};
      // The keeper, an unreaped child of ours, by the id /proc shows it by.
      const pid_t keeper_shown = shown_of_own_child(keeper_pid_, proc_table_view());
      const auto began = Clock::now();
      const auto until = began + keeper_report_limit;
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        const int ready = ::poll(&report, 1, static_cast<int>(std::min(left, keeper_state_interval).count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        const auto keeper = read_proc_stat(keeper_shown);
        if (!keeper || keeper->state == 'T' || keeper->state == 't' || has_ended(*keeper)) break;
        if (keeper->state == 'S' && Clock::now() - began >= keeper_state_interval) break;
      }
      if (take_keeper_report()) return try_wait();
      if (keeper_channel_ >= 0) return std::optional<ExitStatus>();
    }
  }
  if (kept_) {
    // A job's process whose keeper died: it ends when its pidfd says so, or without one once its id
    // shows no process with its start (a newcomer may have taken the id once it was reaped).
    pollfd fd{pidfd_, POLLIN, 0};
    const auto as_started = pidfd_ < 0 ? runs_as_started(pid_, start_, proc_table_view()) : std::nullopt;
    const bool ended = pidfd_ >= 0 ? ::poll(&fd, 1, 0) == 1 : as_started ? !*as_started : !process_runs_by_own_id(pid_);
    if (ended) {
      unlearnt_ = unlearnt_end(pid_, "its keeper ended without reporting it");
      close_fd(pidfd_);
      return std::unexpected(*unlearnt_);
    }
    return std::optional<ExitStatus>();
  }
  int raw = 0;
  pid_t done;
  do {
    done = wait_own_child(pid_, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return std::unexpected(last_os_error());
  if (done == 0) return std::optional<ExitStatus>();
  status_ = status_from_wait(raw);
  // A stop of a child this process traces is told once and ends nothing: it runs on.
  if (!status_) return std::optional<ExitStatus>();
  close_fd(pidfd_);
  return status_;
}

OsResult<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = platform::deadline_after(timeout);
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (keeper_channel_ >= 0 || pidfd_ >= 0) {
      pollfd fd{keeper_channel_ >= 0 ? keeper_channel_ : pidfd_, POLLIN, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready < 0 && errno != EINTR) return std::unexpected(last_os_error());
    } else {
      pause_for(std::min(left, std::chrono::milliseconds(member_poll_interval)));
    }
  }
}

OsResult<ExitStatus> Process::wait() {
  for (;;) {
    auto status = wait_for(std::chrono::hours(24));
    if (!status) return std::unexpected(status.error());
    if (*status) return **status;
  }
}

OsStatus Process::kill(int signal) {
  // Ended, though how could not be learnt: its pid may be another's by now.
  if (status_ || unlearnt_) return {};
  if (pid_ <= 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
#ifdef SYS_pidfd_send_signal
  // Through the pidfd the signal cannot reach a stranger that reused the pid.
  if (pidfd_ >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0) return {};
    if (errno == ESRCH) return {};
    if (errno != ENOSYS) return std::unexpected(last_os_error());
  }
#endif
  // A job's program no pidfd holds: an end its keeper reported is taken first, and then it is
  // signalled by its id only while that id shows the start it had, never a newcomer that took the id
  // once the program ended and was reaped where its keeper's orphans went.
  // Where /proc cannot tell (no descriptor left, a table that hides it, a walk of an outer /proc cut
  // short) the kill is not done, and says so: an id that still runs may be the program's or a
  // newcomer's, and a success there would leave the program running under a kill that "worked".
  if (kept_ && pidfd_ < 0) {
    if (keeper_channel_ >= 0 && take_keeper_report()) return {};
    if (start_ != 0) {
      errno = 0;
      const auto as_started = runs_as_started(pid_, start_, proc_table_view());
      const int failure = errno;
      if (as_started) {
        if (!*as_started) return {};
      } else if (process_runs_by_own_id(pid_)) {
        return std::unexpected(untold_program(pid_, failure));
      } else {
        return {};
      }
    }
  }
  // Between the last read of its start and the kill the process may still end and be reaped, and a
  // newcomer take its id: without a pidfd nothing closes that gap. It is kept to the two calls; an id
  // comes round only after the namespace gave every other, which takes far longer on a machine.
  if (::kill(pid_, signal) != 0 && errno != ESRCH) return std::unexpected(last_os_error());
  return {};
}

void Process::close_stdin() { close_fd(stdin_pipe_); }

OsResult<BoundedOutput> Process::read_stdout_to_end(std::size_t max_bytes,
                                                    std::chrono::steady_clock::time_point deadline) {
  return read_to_end_bounded(stdout_pipe_, max_bytes, deadline);
}

bool open_process_line(int ends[2], bool packets) {
  return ::socketpair(AF_UNIX, (packets ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, ends) == 0;
}

OsResult<BoundedOutput> read_to_end_bounded(int fd, std::size_t max_bytes, std::chrono::steady_clock::time_point deadline,
                                            int ended) {
  if (fd < 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  BoundedOutput out;
  char chunk[8192];
  bool writer_ended = false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.end = BoundedOutput::End::time_passed;
      return out;
    }
    pollfd ready[2] = {{fd, POLLIN, 0}, {ended, POLLIN, 0}};
    // Once the writer has ended only what the pipe holds is taken: no more waiting.
    const int wait_ms = writer_ended ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    const int polled = ::poll(ready, ended >= 0 && !writer_ended ? 2 : 1, wait_ms);
    if (polled < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (ready[0].revents == 0) {
      if (writer_ended) return out;
      if (ready[1].revents != 0) writer_ended = true;
      continue;
    }
    // One byte past the cap tells "more than the cap" from "exactly the cap".
    const std::size_t room = max_bytes - out.text.size();
    ssize_t got = ::read(fd, chunk, room >= sizeof(chunk) ? sizeof(chunk) : room + 1);
    if (got == 0) return out;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(last_os_error());
    }
    out.text.append(chunk, static_cast<std::size_t>(got));
    if (out.text.size() > max_bytes) {
      out.text.resize(max_bytes);
      out.end = BoundedOutput::End::cap;
      return out;
    }
  }
}

// ---- Job ------------------------------------------------------------------------------------


namespace {

// The leader's parent, for the death handler below (set in the leader only).
pid_t leader_parent = 0;
// Set by the death handler once the holder has died (not only the thread that started the leader).
volatile sig_atomic_t leader_holder_died = 0;

// What the leader of a job's group is given by the holder: set in the leader only, before any
// signal can reach it.
struct LeaderJob {
  // The mark of the job's processes: the top of the range of hard limits of real-time CPU time its
  // keepers gave them.
  bool has_mark = false;
  rlim_t mark = 0;
  UnheldHosts unheld;
};

// The parent of process `pid` and whether it has ended; false when it cannot be read.
// Async-signal-safe.
bool parent_and_end(pid_t pid, pid_t& parent, bool& ended) {
  StatBrief brief;
  if (!read_stat_brief(pid, brief)) return false;
  parent = brief.parent;
  ended = brief.ended();
  return true;
}

// How many keepers of one job its leader holds by pidfd at once; one past them starts with nothing
// to hold it by (see tell_keeper_began), which only a job without a mark misses.
constexpr int held_keepers_most = 1024;

// A keeper that began without a pidfd of itself (pidfd_open refused): held by the id the kernel
// told with its first word (this namespace's; the leader is the holder's child, as the keeper is) and
// the start in ticks /proc shows for it, which it told with that word (see KeeperBegan), and then by
// the id /proc shows it by, once found. Its id alone names nobody: a keeper killed before it was
// looked for is reaped by the holder, and a newcomer may take its id; a start of 0 (the keeper could
// not read its own) is found for no process.
struct KeeperById {
  pid_t own = 0;
  pid_t shown = 0;
  unsigned long long start = 0;
  // Whether it was looked for since it came (see find_keepers).
  bool looked = false;
};

// What the job's keepers told on the keeper line (see tell_keeper_line), whether the line closed
// (every keeper, and the holder, gone), the keepers it gave pidfds of that may still run, and those
// it named by their ids alone.
struct KeeperLine {
  int fd = -1;
  unsigned long long began = 0;
  unsigned long long ended_by_itself = 0;
  int keeper_pidfds[held_keepers_most] = {};
  int held = 0;
  KeeperById keepers_by_id[held_keepers_most] = {};
  int held_by_id = 0;
};

// Sends `signal` to the process pidfd `fd` holds; false when it is gone or pidfds are unknown.
// Async-signal-safe.
bool signal_by_pidfd(int fd, int signal) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
#else
  (void)fd;
  (void)signal;
  return false;
#endif
}

// Whether the process pidfd `fd` holds has ended. Async-signal-safe.
bool pidfd_ended(int fd) {
  pollfd ended{fd, POLLIN, 0};
  return ::poll(&ended, 1, 0) != 0;
}

// Keeps `keeper`, a pidfd that came on the line, while it holds a child of the holder (or of where the
// holder's children went: a keeper is one): a process of the account that took the line's end from
// the holder could send a pidfd of anyone else. Ended ones make room. Async-signal-safe.
void hold_keeper(KeeperLine& line, int keeper) {
  const pid_t shown = shown_id_of_pidfd(keeper);
  pid_t parent = 0;
  bool ended = false;
  const pid_t before = proc_table_view().parent;
  const bool read = shown > 0 && parent_and_end(shown, parent, ended);
  const bool holders_child = read && (parent == before || parent == proc_table_view().parent);
  if (holders_child && line.held == held_keepers_most) {
    int kept = 0;
    for (int i = 0; i < line.held; ++i) {
      if (pidfd_ended(line.keeper_pidfds[i])) {
        ::close(line.keeper_pidfds[i]);
      } else {
        line.keeper_pidfds[kept++] = line.keeper_pidfds[i];
      }
    }
    line.held = kept;
  }
  if (!holders_child || line.held == held_keepers_most) {
    ::close(keeper);
    return;
  }
  line.keeper_pidfds[line.held++] = keeper;
}

// Calls `visit` with the id /proc shows of every process it lists but `self`; false when /proc
// cannot be read. Async-signal-safe where `visit` is.
template <class Visit>
bool each_shown_process(pid_t self, Visit&& visit) {
  const int folder = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  alignas(8) char entries[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        ino64_t inode;
        off64_t next;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->length;
      const char* name = entry->name;
      std::size_t digits = 0;
      while (name[digits] >= '0' && name[digits] <= '9') ++digits;
      unsigned long long pid = 0;
      if (digits == 0 || name[digits] != '\0' || !leading_number(name, name + digits, pid) ||
          static_cast<pid_t>(pid) == self)
        continue;
      visit(static_cast<pid_t>(pid));
    }
  }
  ::close(folder);
  return true;
}

// Whether `keeper` is still the keeper it was held as: /proc shows it by the same id, with the same
// start, running, and its id here is still the one the kernel told. Async-signal-safe.
bool still_the_keeper(const KeeperById& keeper, const ProcTableView& view) {
  StatBrief brief;
  if (keeper.shown <= 0 || !read_stat_brief(keeper.shown, brief) || brief.ended() || brief.start != keeper.start)
    return false;
  return own_id_of_shown_below(keeper.shown, brief.parent, view) == keeper.own;
}

// Finds the keepers of `line` named by id and not yet found (with `unlooked_only`, those not yet
// looked for since they came) among /proc's processes: each is the child of this leader's parent (a
// keeper is its sibling) whose id here is its id (under an outer /proc, by its NSpid line), started
// no earlier than this leader (which the job starts before any keeper), at the start it told. That parent
// is the holder, which has not reaped it; once the holder died, where the holder's children went.
// While the holder's threads end one by one the two can be apart for a moment: the keeper is then
// found again later. Under an outer /proc one walk of it serves them all, each process it lists
// matched against the sought ids kept sorted: a walk per keeper costs a dying leader with a thousand
// keepers beside thousands of processes minutes. Async-signal-safe.
void find_keepers(KeeperLine& line, const ProcTableView& view, bool unlooked_only) {
  int sought[held_keepers_most];
  int count = 0;
  for (int i = 0; i < line.held_by_id; ++i) {
    KeeperById& keeper = line.keepers_by_id[i];
    if (keeper.shown > 0 || keeper.start == 0 || (unlooked_only && keeper.looked)) continue;
    keeper.looked = true;
    keeper.shown = 0;
    sought[count++] = i;
  }
  if (count == 0) return;
  KeeperById* const named = line.keepers_by_id;
  std::sort(sought, sought + count, [&](int a, int b) { return named[a].own < named[b].own; });
  StatBrief leader;
  if (!read_stat_brief(view.self, leader)) return;
  int found = 0;
  auto take = [&](pid_t shown) {
    StatBrief brief;
    if (found == count || !read_stat_brief(shown, brief) || brief.ended() || brief.parent != view.parent ||
        brief.start < leader.start)
      return;
    const pid_t own = own_id_of_shown_below(shown, view.parent, view);
    const int* first = std::lower_bound(sought, sought + count, own, [&](int i, pid_t id) { return named[i].own < id; });
    // Two words of one sender name the same keeper: each holds it. A process at its id that started
    // at another moment took that id once the keeper was reaped.
    for (const int* at = first; at != sought + count && named[*at].own == own; ++at) {
      if (named[*at].shown != 0 || named[*at].start != brief.start) continue;
      named[*at].shown = shown;
      ++found;
    }
  };
  if (view.depth <= 1) {
    for (int i = 0; i < count; ++i) take(named[sought[i]].own);
  } else {
    (void)each_shown_process(view.self, take);
  }
  for (int i = 0; i < count; ++i)
    if (KeeperById& keeper = named[sought[i]]; keeper.shown > 0 && !still_the_keeper(keeper, view)) keeper.shown = 0;
}

// Keeps `own`, the id the kernel told with a keeper's first word where that came without a pidfd (no
// process can name another there), with the `start` that word told, to be found with what came
// beside it (see find_keepers), or else when the job is ended. Ended ones make room.
// Async-signal-safe.
void hold_keeper_by_id(KeeperLine& line, pid_t own, unsigned long long start) {
  if (line.held_by_id == held_keepers_most) {
    const ProcTableView view = proc_table_view();
    find_keepers(line, view, true);
    int kept = 0;
    for (int i = 0; i < line.held_by_id; ++i)
      if (still_the_keeper(line.keepers_by_id[i], view)) line.keepers_by_id[kept++] = line.keepers_by_id[i];
    line.held_by_id = kept;
  }
  if (line.held_by_id < held_keepers_most) line.keepers_by_id[line.held_by_id++] = KeeperById{own, 0, start, false};
}

// Forgets the keepers named by `own`, which said they ended by themselves. Async-signal-safe.
void let_go_of_keeper_by_id(KeeperLine& line, pid_t own) {
  int kept = 0;
  for (int i = 0; i < line.held_by_id; ++i)
    if (line.keepers_by_id[i].own != own) line.keepers_by_id[kept++] = line.keepers_by_id[i];
  line.held_by_id = kept;
}

// Whether the keepers named by id since the last look wait to be looked for. Async-signal-safe.
bool keepers_wait_for_a_look(const KeeperLine& line) {
  for (int i = line.held_by_id - 1; i >= 0; --i)
    if (!line.keepers_by_id[i].looked) return true;
  return false;
}

// Takes what the line holds (it is readable, or its writers are gone). A keeper's first word that
// came without a pidfd is taken by the id the kernel tells of its sender (SO_PASSCRED is set on the
// line): no process can name another there. Async-signal-safe.
void take_keeper_line(KeeperLine& line) {
  char told[256];
  iovec data{told, sizeof told};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(line.fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  bool gave_a_pidfd = false;
  pid_t sender = 0;
  for (cmsghdr* part = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; part != nullptr; part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET) continue;
    if (part->cmsg_type == SCM_CREDENTIALS && part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
      sender = credentials.pid;
      continue;
    }
    if (part->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int keeper = -1;
      std::memcpy(&keeper, CMSG_DATA(part) + i * sizeof(int), sizeof keeper);
      hold_keeper(line, keeper);
      gave_a_pidfd = true;
    }
  }
  if (got <= 0) {
    ::close(line.fd);
    line.fd = -1;
    return;
  }
  bool began = false;
  bool ended = false;
  // The start the sender's first word told; 0 where the word was cut short.
  unsigned long long start = 0;
  for (ssize_t i = 0; i < got; ++i) {
    if (told[i] == keeper_began) {
      ++line.began;
      began = true;
      constexpr ssize_t start_size = sizeof(KeeperBegan::start);
      start = 0;
      if (got - i > start_size) std::memcpy(&start, told + i + 1, sizeof start);
      i += start_size;
      continue;
    }
    if (told[i] == keeper_ended_by_itself) {
      ++line.ended_by_itself;
      ended = true;
    }
  }
  // A read never joins what two senders wrote, so one first word here is the sender's own.
  if (began && !gave_a_pidfd && sender > 0) hold_keeper_by_id(line, sender, start);
  // So is a last one: a keeper that said it ended names nobody of the job from then on. Once it is
  // reaped its id may be anyone's (after the holder died, that of any process that went where the
  // holder's children went), and looked for later, that one would be taken for it.
  if (ended && sender > 0) let_go_of_keeper_by_id(line, sender);
  // The keepers named by id are looked for once the line holds no more: what came together is
  // found by one look.
  pollfd more{line.fd, POLLIN, 0};
  if (keepers_wait_for_a_look(line) && ::poll(&more, 1, 0) == 0) find_keepers(line, proc_table_view(), true);
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Whether process `pid` is one of the job's that the holder left when it died: it runs, it and every
// process between it and a child of `heir` (where the holder's children went, the leader among
// them) are orphans of a lost keeper by the one proof every look at a job uses, and none of them
// hosts what no job holds. A zombie is passed over: it has ended, and signalling it would count
// as a kill for ever while nobody reaps it. Async-signal-safe.
bool left_by_the_holder(pid_t pid, pid_t heir, const LeaderJob& job, bool lost_a_keeper) {
  pid_t at = pid;
  for (int depth = 0; depth < 64; ++depth) {
    pid_t parent = 0;
    bool ended = false;
    if (!parent_and_end(at, parent, ended) || ended) return false;
    if (!is_orphan_of_lost_keeper(at, job.mark, lost_a_keeper) || is_unheld_host(at, job.unheld)) return false;
    if (parent == heir) return true;
    if (parent <= 1) return false;
    at = parent;
  }
  return false;
}

// Kills every process the holder left of the job (see left_by_the_holder), again until a pass finds
// none: what a killed keeper handed on, wherever it went, and nothing that merely joined the job's
// group or lowered its limit while the keepers lived. Async-signal-safe.
void kill_what_the_holder_left(const LeaderJob& job, bool lost_a_keeper) {
  if (!job.has_mark || !lost_a_keeper) return;
  // This leader and its heir are told among /proc's ids by the ids /proc gives them, and what is
  // killed is named by this namespace's id for it: under an outer namespace's /proc the same number
  // is another process in each.
  const ProcTableView view = proc_table_view();
  const pid_t heir = view.parent;
  for (int pass = 0; pass < 64; ++pass) {
    bool killed = false;
    const bool listed = each_shown_process(view.self, [&](pid_t pid) {
      // Held by a pidfd before it is judged, so the kill reaches the very process judged, never one
      // that took its id meanwhile. Without pidfds it goes by this namespace's id, read between two
      // reads of its stat that agree on its start (and the first before it was judged), and only
      // while that start is still the one /proc shows: a newcomer at its id was never judged.
      const int held = pidfd_of_shown(pid, view);
      StatBrief before;
      if ((held < 0 && (!read_stat_brief(pid, before) || before.ended())) ||
          !left_by_the_holder(pid, heir, job, lost_a_keeper)) {
        if (held >= 0) ::close(held);
        return;
      }
      if (held >= 0) {
        if (signal_by_pidfd(held, SIGKILL)) killed = true;
        ::close(held);
        return;
      }
      // Its chain up to the heir (of this namespace: a process is handed to a reaper of its own
      // namespace) makes it one of this namespace or below, whose NSpid line gives its id here.
      pid_t parent = 0;
      bool ended = false;
      const pid_t here = parent_and_end(pid, parent, ended) ? own_id_of_shown_below(pid, parent, view) : 0;
      // The read just before the kill leaves the gap of two calls no id can close (see Process::kill).
      StatBrief now;
      if (here > 0 && read_stat_brief(pid, now) && !now.ended() && now.start == before.start &&
          ::kill(here, SIGKILL) == 0)
        killed = true;
    });
    if (!listed || !killed) return;
  }
}

// What one pass of a dying leader learned of processes' descent, by the ids /proc shows them by: how
// many steps up from each (with the parent and start it had then) the first one whose parent is a
// held keeper is, or that none is. A later look that finds a process with that same start and parent
// takes the rest of its chain from here, so each process's ancestors are read about once a pass
// however many descend from them. Kept outside any stack (a dying leader runs on the stack of the
// holder's thread it was forked from) and touched in a leader alone, which is a process of its own.
class LearnedDescents {
 public:
  static constexpr int below_none = -1;
  struct Descent {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long start = 0;
    int steps = 0;
    unsigned pass = 0;
  };

  // Forgets what an earlier pass learned: processes ended and were handed on since.
  void next_pass() {
    ++pass_;
    learned_ = 0;
  }
  // What was learned of `pid` while it had `start` and `parent`; nullptr when nothing was.
  const Descent* find(pid_t pid, unsigned long long start, pid_t parent) const {
    for (std::size_t at = slot_of(pid), probes = 0; probes < slots; at = (at + 1) % slots, ++probes) {
      const Descent& descent = descents_[at];
      if (descent.pass != pass_) return nullptr;
      if (descent.pid == pid) return descent.start == start && descent.parent == parent ? &descent : nullptr;
    }
    return nullptr;
  }
  // Learns `descent` for this pass; past three quarters of its room, nothing more (each look then
  // reads the whole chain, as without it).
  void learn(const Descent& descent) {
    for (std::size_t at = slot_of(descent.pid), probes = 0; probes < slots; at = (at + 1) % slots, ++probes) {
      Descent& slot = descents_[at];
      if (slot.pass == pass_ && slot.pid != descent.pid) continue;
      if (slot.pass != pass_) {
        if (learned_ >= slots / 4 * 3) return;
        ++learned_;
      }
      slot = descent;
      slot.pass = pass_;
      return;
    }
  }

 private:
  static constexpr std::size_t slots = std::size_t{1} << 16;
  static std::size_t slot_of(pid_t pid) { return (static_cast<std::size_t>(pid) * 2654435761u) % slots; }
  Descent descents_[slots];
  unsigned pass_ = 0;
  std::size_t learned_ = 0;
};

LearnedDescents learned_descents;

// Whether process `pid` runs below one of the keepers /proc shows as `keepers_shown` (`count` of them,
// sorted): every process between it and that keeper runs too (a keeper adopts what hangs below it, so
// an orphan of the job stays below its keeper while the keeper lives). Each process of its chain is
// read, up to the first whose descent this pass learned with the start and parent it still has; what
// the chain shows is learned for each of them. Async-signal-safe.
bool below_a_held_keeper(pid_t pid, const pid_t* keepers_shown, int count, LearnedDescents& learned) {
  constexpr int most_steps = 64;
  LearnedDescents::Descent chain[most_steps];
  int length = 0;
  // Learns for each process of the chain read so far how far its keeper is, counted from the one at
  // `last` (below_none: it is below none).
  auto learn_chain = [&](int last, int steps) {
    for (int i = 0; i <= last; ++i) {
      LearnedDescents::Descent descent = chain[i];
      descent.steps = steps == LearnedDescents::below_none ? steps : steps + (last - i);
      learned.learn(descent);
    }
  };
  pid_t at = pid;
  for (int depth = 0; depth < most_steps; ++depth) {
    StatBrief brief;
    if (!read_stat_brief(at, brief) || brief.ended()) {
      learn_chain(length - 1, LearnedDescents::below_none);
      return false;
    }
    chain[length++] = LearnedDescents::Descent{at, brief.parent, brief.start, 0, 0};
    if (std::binary_search(keepers_shown, keepers_shown + count, brief.parent)) {
      learn_chain(length - 1, 0);
      return true;
    }
    if (const LearnedDescents::Descent* known = learned.find(at, brief.start, brief.parent)) {
      const int steps = known->steps;
      learn_chain(length - 2, steps == LearnedDescents::below_none ? steps : steps + 1);
      return steps != LearnedDescents::below_none && depth + steps < most_steps;
    }
    if (brief.parent <= 1) {
      learn_chain(length - 1, LearnedDescents::below_none);
      return false;
    }
    at = brief.parent;
  }
  return false;
}

// Ends a job without a mark whose holder died while a keeper had not said it ended (stopped, say):
// what runs below the keepers the line gave pidfds of or named by id, again until a pass finds none,
// and then those keepers. Its control group is not ended whole: any process of the account may have
// written itself into it, and without a mark nothing tells the job's orphans there from it. Each
// process is held by a pidfd before its descent is looked at, so its id cannot pass to another
// meanwhile. Where no pidfd may be had, it is killed by its id here (its NSpid line's, under an
// outer /proc: below a keeper it is of this namespace or below), read between two reads of its stat
// that agree on its start and parent, and only while that start is still the one /proc shows; a
// keeper named by id, only while it is still the one it was held as. Async-signal-safe.
void end_below_the_held_keepers(KeeperLine& line) {
  const ProcTableView view = proc_table_view();
  const bool pidfds = kernel_gives_pidfds();
  pid_t keepers_shown[2 * held_keepers_most];
  int count = 0;
  for (int i = 0; i < line.held; ++i)
    if (const pid_t shown = shown_id_of_pidfd(line.keeper_pidfds[i]); shown > 0) keepers_shown[count++] = shown;
  find_keepers(line, view, false);
  for (int i = 0; i < line.held_by_id; ++i)
    if (const KeeperById& keeper = line.keepers_by_id[i]; still_the_keeper(keeper, view)) keepers_shown[count++] = keeper.shown;
  // Sorted, so that each look among them is a search.
  std::sort(keepers_shown, keepers_shown + count);
  for (int pass = 0; count > 0 && pass < 64; ++pass) {
    bool killed = false;
    learned_descents.next_pass();
    const bool listed = each_shown_process(view.self, [&](pid_t pid) {
      if (std::binary_search(keepers_shown, keepers_shown + count, pid)) return;
      if (const int held = pidfd_of_shown(pid, view); held >= 0 || pidfds) {
        if (held < 0) return;
        if (below_a_held_keeper(pid, keepers_shown, count, learned_descents) && signal_by_pidfd(held, SIGKILL))
          killed = true;
        ::close(held);
        return;
      }
      StatBrief before;
      if (!read_stat_brief(pid, before) || before.ended() ||
          !below_a_held_keeper(pid, keepers_shown, count, learned_descents))
        return;
      const pid_t here = own_id_of_shown_below(pid, before.parent, view);
      // The read just before the kill leaves the gap of two calls no id can close (see Process::kill).
      StatBrief now;
      if (here > 0 && read_stat_brief(pid, now) && !now.ended() && now.start == before.start &&
          ::kill(here, SIGKILL) == 0)
        killed = true;
    });
    if (!listed || !killed) break;
  }
  for (int i = 0; i < line.held; ++i) (void)signal_by_pidfd(line.keeper_pidfds[i], SIGKILL);
  // A keeper held by id is the holder's child, not ours: still_the_keeper reads its start just before
  // the kill, which leaves the gap of two calls no id can close (see Process::kill).
  for (int i = 0; i < line.held_by_id; ++i)
    if (const KeeperById& keeper = line.keepers_by_id[i]; still_the_keeper(keeper, view)) ::kill(keeper.own, SIGKILL);
}

// How long a dying leader waits for the job's keepers to end what hangs below them and say so.
constexpr long long keepers_end_limit_ms = 5000;

// A kill-on-close job ends with the process that holds it, however that process ends (even
// killed outright), as a job ends when the system closes its last handle. The keepers end what
// hangs below them; once every keeper has ended (or the wait is over), what a lost keeper handed on
// is ended where the holder's orphans went (where a keeper's orphans go whether or not the job has
// a control group); for a job without a mark, what hangs below the keepers still running. Never the
// whole process group, nor the control group: any process of the account may have joined either.
[[noreturn]] void end_job_of_dead_holder(const LeaderJob& job, KeeperLine& line) {
  const long long until = monotonic_ms() + keepers_end_limit_ms;
  // What the keepers told before the holder died may still wait on the line (the news of the death
  // can wake the leader first): taken before the count is judged, or a job whose keepers all began
  // and none said it ended would pass for one with no keeper at all.
  // Bounded: a process of the account holding a copy of the line's end could write without end.
  pollfd ready{line.fd, POLLIN, 0};
  for (int taken = 0; taken < 4096 && line.fd >= 0 && ::poll(&ready, 1, 0) > 0; ++taken, ready.fd = line.fd)
    take_keeper_line(line);
  while (line.fd >= 0 && line.began != line.ended_by_itself) {
    const long long left = until - monotonic_ms();
    if (left <= 0) break;
    pollfd ready{line.fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled > 0) take_keeper_line(line);
  }
  // A keeper still running at the end of the wait (stopped, say) is taken for lost too.
  const bool lost_a_keeper = line.began != line.ended_by_itself;
  kill_what_the_holder_left(job, lost_a_keeper);
  // A job without a mark (its holder's range left no room) has only its keepers to go by.
  if (!job.has_mark && lost_a_keeper) end_below_the_held_keepers(line);
  ::_exit(0);
}

void note_holder_death(int) {
  if (::getppid() != leader_parent) leader_holder_died = 1;  // not only the starting thread ended
}

// The signal the leader of a kill-on-close job gets when the thread that started it ends: a
// realtime one, so that no signal a caller sends to the job's processes means it.
int parent_death_signal() { return SIGRTMIN + 3; }

// The idle leader of a job's group: it holds the group's id and reads the job's keeper line, and
// nothing else (no descriptor of ours, no signal but SIGKILL ends it) until the job lets the group
// go, or, for a kill-on-close job, until the holder dies.
[[noreturn]] void run_group_leader(pid_t parent, bool kill_on_close, const LeaderJob& job, int keeper_line) {
  reset_signals(SIG_IGN);
  // No process of the account takes the leader's end of the keeper line (nor anything else it
  // holds) through /proc.
  ::prctl(PR_SET_DUMPABLE, 0);
  leader_parent = parent;
  sigset_t waiting;
  sigemptyset(&waiting);
  if (kill_on_close) {
    struct sigaction action {};
    action.sa_handler = note_holder_death;
    ::sigaction(parent_death_signal(), &action, nullptr);
    // Taken only while the leader waits, so that it is never lost between a look and the wait.
    sigset_t death;
    sigemptyset(&death);
    sigaddset(&death, parent_death_signal());
    ::sigprocmask(SIG_BLOCK, &death, nullptr);
    ::prctl(PR_SET_PDEATHSIG, parent_death_signal());
    if (::getppid() != parent) leader_holder_died = 1;
  } else {
    // Ends with the thread that started it, so a job of a process that died leaves nothing behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
  }
  close_all_but({keeper_line});
  KeeperLine line;
  line.fd = keeper_line;
  for (;;) {
    // The flag is the handler's word, and the parent looked at again after every wake is the same
    // word read here: a runtime that runs a handler later than the signal came (the thread
    // sanitizer's runs it at the next call it intercepts, the wait itself) would otherwise have the
    // flag set only once the leader waits again, for a signal that never comes.
    if (leader_holder_died || (kill_on_close && ::getppid() != parent)) end_job_of_dead_holder(job, line);
    pollfd ready{line.fd, POLLIN, 0};
    const int polled = ::ppoll(&ready, line.fd >= 0 ? 1 : 0, nullptr, &waiting);
    if (polled > 0) take_keeper_line(line);
  }
}

void reap(pid_t pid) {
  int raw = 0;
  while (wait_own_child(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

constexpr std::string_view job_cgroup_prefix = "quelby-job-";

// The PID namespace this process counts the holders of its job groups in: the number /proc names
// it by, or where /proc cannot tell it, the one a pidfd of this process names (this_process_key's).
// Not told where neither can be had: no holder can then be judged, nor a group named for this one.
std::expected<unsigned long long, std::string> own_job_namespace() {
  const std::uint64_t number = this_process_key().pid_namespace;
  if (number == 0) return std::unexpected(std::string("this process's PID namespace could not be told"));
  return static_cast<unsigned long long>(number);
}

// The start of the names of this process's job groups: the prefix and the PID namespace their
// holders' pids are counted in. A process in another PID namespace cannot see those holders, so
// it must never take their groups for abandoned ones (it would remove a live job's empty group).
// Looked up at each use: a process forked after an unshare of the PID namespace counts in another.
// Not told with the namespace: a group named without it is one no sweep could ever judge.
std::expected<std::string, std::string> own_job_cgroup_prefix() {
  const auto space = own_job_namespace();
  if (!space) return std::unexpected(space.error());
  return std::string(job_cgroup_prefix) + std::to_string(*space) + "-";
}

// The folder of this process's own control group in the unified hierarchy (at the first mount of it
// the table of mounts names); none when the machine has no such hierarchy mounted or this process is
// in no group of it. Not told when the table was not read whole (past its cap or deadline, as another
// namespace's stacked mounts can make it) and the part read names no such mount: the rest may.
// A table cut after that mount tells what the whole one would, since the first one named is taken.
std::expected<std::optional<std::string>, std::string> own_cgroup_folder() {
  const ProcTableText mounts = read_proc_table("/proc/self/mountinfo", proc_look_deadline());
  std::string mount_point;
  for_each_table_line(mounts, [&](std::string_view line) {
    if (!mount_point.empty()) return;
    const auto marker = line.find(" - cgroup2 ");
    if (marker == std::string_view::npos) return;
    std::vector<std::string_view> fields;
    for (std::string_view head = line.substr(0, marker); !head.empty();) {
      auto space = std::min(head.find(' '), head.size());
      fields.push_back(head.substr(0, space));
      head.remove_prefix(std::min(space + 1, head.size()));
    }
    // Mount points with escaped characters are not worth decoding here.
    if (fields.size() >= 5 && fields[4].find('\\') == std::string_view::npos) mount_point = std::string(fields[4]);
  });
  if (mount_point.empty()) {
    if (!mounts.whole) return std::unexpected(std::string("the table of mounts could not be read whole"));
    return std::nullopt;
  }
  const auto groups = read_small("/proc/self/cgroup");
  if (!groups) return std::unexpected(std::string("this process's control groups could not be read"));
  for (std::string_view rest = *groups; !rest.empty();) {
    auto end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with("0::/")) continue;
    std::string_view path = line.substr(3);
    if (path.find("..") != std::string_view::npos || path.ends_with(" (deleted)")) return std::nullopt;
    return mount_point + (path == "/" ? std::string() : std::string(path));
  }
  return std::nullopt;
}

// The number of the machine's first PID namespace, fixed by the kernel (namespaces made later are
// numbered from 0xF0000000 up). Only from there is every process of every namespace in sight.
constexpr unsigned long long first_pid_namespace = 0xEFFFFFFCull;

// How many removals one opening of a job tries. Thousands of groups can be left at once (holders
// in namespaces torn down whole), and each removal costs the kernel about 0.1 ms: the rest go at
// the next openings.
constexpr int cgroup_removals_an_opening = 16;

// How often at most this process counts the PID namespaces in use (a walk of every process), and
// how much older than that count a group named in another namespace must be to be judged by it: a
// group's folder times come from a coarse clock, and a namespace number freed is given again.
constexpr auto namespace_count_interval = std::chrono::seconds(2);
constexpr auto namespace_count_margin = std::chrono::seconds(1);

// How long a group of a gone holder that still held processes is not tried again: its programs
// run on, and trying it at every opening would crowd out the others.
constexpr auto busy_group_pause = std::chrono::seconds(5);
constexpr std::size_t busy_groups_kept = 1024;

// The PID namespaces some process was in, or made its children in, at `taken` (the wall clock,
// which the groups' folder times are in).
struct NamespaceCount {
  std::vector<unsigned long long> in_use;
  std::chrono::system_clock::time_point taken;
  Clock::time_point counted_at;
};

// What this process's sweeps share: the groups its own jobs hold, the last count of namespaces
// and the groups found busy. Made once and never freed: jobs can let go during the exit.
struct CgroupSweepState {
  std::mutex mutex;
  // Every group made for a job of this process and not let go since: none of them is left over,
  // though its holder (this process) lives on. Any other group named for this process is.
  std::set<std::string> held;
  std::optional<NamespaceCount> count;
  std::map<std::string, Clock::time_point> busy;
};

CgroupSweepState& cgroup_sweep_state() {
  static auto* state = new CgroupSweepState;
  return *state;
}

void hold_job_cgroup(const std::string& folder) {
  auto& state = cgroup_sweep_state();
  std::lock_guard lock(state.mutex);
  state.held.insert(folder);
}

void let_go_of_job_cgroup(const std::string& folder) {
  if (folder.empty()) return;
  auto& state = cgroup_sweep_state();
  std::lock_guard lock(state.mutex);
  state.held.erase(folder);
}

// The namespace number in a link of /proc/<pid>/ns ("pid:[4026531836]").
std::optional<unsigned long long> namespace_number(std::string_view link) {
  if (!link.starts_with("pid:[") || !link.ends_with("]")) return std::nullopt;
  link = link.substr(5, link.size() - 6);
  unsigned long long number = 0;
  const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), number);
  if (error != std::errc() || end != link.data() + link.size()) return std::nullopt;
  return number;
}

// Whether /proc here lists every process: mounted without hiding other accounts' processes
// (hidepid) or all but the process folders (subset).
bool proc_lists_every_process() {
  const std::optional<std::string> mounts = read_mount_table();
  if (!mounts) return false;
  bool lists_every_one = false;
  for (std::string_view rest = *mounts; !rest.empty();) {
    const auto end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const auto marker = line.find(" - proc ");
    if (marker == std::string_view::npos || line.find(" /proc ") > marker) continue;
    // A later mount at /proc lies over the earlier ones: the last one read is the one seen.
    const std::string_view options = line.substr(marker);
    lists_every_one = options.find("subset=") == std::string_view::npos;
    for (auto at = options.find("hidepid="); at != std::string_view::npos; at = options.find("hidepid=", at + 1)) {
      const auto value_end = std::min(options.find_first_of(", ", at), options.size());
      const std::string_view value = options.substr(at + 8, value_end - at - 8);
      if (value != "0" && value != "off") lists_every_one = false;
    }
  }
  return lists_every_one;
}

// Whether the process of `name` under /proc is in the namespace that /proc counts its ids in, as
// its status tells without the right to trace it: its NSpid has one id alone. None when the status
// cannot be read.
std::optional<bool> in_the_namespace_of_proc(std::string_view name) {
  const auto text = read_small("/proc/" + std::string(name) + "/status");
  if (!text) return std::nullopt;
  const std::string_view status = *text;
  const auto at = status.find("\nNSpid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view ids = status.substr(at + 8);
  ids = ids.substr(0, ids.find('\n'));
  int count = 0;
  for (std::size_t word = ids.find_first_not_of(" \t"); word != std::string_view::npos;
       word = ids.find_first_not_of(" \t", ids.find_first_of(" \t", word))) {
    ++count;
    if (ids.find_first_of(" \t", word) == std::string_view::npos) break;
  }
  if (count == 0) return std::nullopt;
  return count == 1;
}

// Counts the PID namespaces in use, walking every process of the machine: the namespace each is
// in, and the one it makes its children in where that can be read. None when any process's
// namespace could not be told (another account's, seen by an account without the right to look),
// since a holder there could then be missed.
std::optional<NamespaceCount> count_pid_namespaces(unsigned long long own_namespace) {
  if (!proc_lists_every_process()) return std::nullopt;
  NamespaceCount count;
  // Taken before the walk: a group made after this moment is judged by a later count.
  count.taken = std::chrono::system_clock::now();
  count.counted_at = Clock::now();
  count.in_use.push_back(own_namespace);
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  const int proc = ::dirfd(processes);
  bool every_one = true;
  char link[64];
  while (every_one) {
    const dirent* entry = ::readdir(processes);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto namespace_of = [&](const char* which) -> std::optional<unsigned long long> {
      const std::string path = std::string(name) + which;
      const ssize_t length = ::readlinkat(proc, path.c_str(), link, sizeof link);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return std::nullopt;
      return namespace_number(std::string_view(link, static_cast<std::size_t>(length)));
    };
    if (auto in = namespace_of("/ns/pid")) {
      count.in_use.push_back(*in);
    } else {
      const int failure = errno;
      // Refused (a process this one may not trace, such as a container's first process): its
      // status still tells whether it is in this namespace. Gone meanwhile: in none.
      struct stat process {};
      const bool gone = ::fstatat(proc, std::string(name).c_str(), &process, AT_SYMLINK_NOFOLLOW) != 0;
      if (!gone && !(failure == EACCES || failure == EPERM ? in_the_namespace_of_proc(name).value_or(false) : false))
        every_one = false;
    }
    // Where a process makes its children: a namespace not yet entered by any. Its groups would be
    // younger than this count; read where it may be, to keep more rather than less.
    if (auto children = namespace_of("/ns/pid_for_children")) count.in_use.push_back(*children);
  }
  ::closedir(processes);
  if (!every_one) return std::nullopt;
  std::ranges::sort(count.in_use);
  count.in_use.erase(std::unique(count.in_use.begin(), count.in_use.end()), count.in_use.end());
  return count;
}

// The PID namespace and the holder a job group's name carries ("quelby-job-<namespace>-<pid>-<start>-<n>",
// or "quelby-job-<namespace>-<pid>-<n>" as earlier versions named them).
struct JobGroupName {
  unsigned long long pid_namespace = 0;
  pid_t holder = 0;
};

std::optional<JobGroupName> job_group_name(std::string_view name) {
  if (!name.starts_with(job_cgroup_prefix)) return std::nullopt;
  name.remove_prefix(job_cgroup_prefix.size());
  JobGroupName parsed;
  const char* at = name.data();
  const char* end = name.data() + name.size();
  auto [after_namespace, namespace_error] = std::from_chars(at, end, parsed.pid_namespace);
  if (namespace_error != std::errc() || after_namespace == end || *after_namespace != '-') return std::nullopt;
  auto [after_holder, holder_error] = std::from_chars(after_namespace + 1, end, parsed.holder);
  if (holder_error != std::errc() || after_holder == end || *after_holder != '-' || parsed.holder <= 0) return std::nullopt;
  return parsed;
}

// One opening's sweep: what it may still try, and what it judges by.
struct CgroupSweep {
  CgroupSweepState& state;
  unsigned long long own_namespace = 0;
  int tries_left = cgroup_removals_an_opening;
  Clock::time_point now = Clock::now();
};

// Whether the holder of a group named in another PID namespace is surely gone: no process of the
// machine was in that namespace, or made children in it, when the namespaces in use were last
// counted, and the group is older than that count. Only asked from the machine's first namespace.
bool holder_in_other_namespace_gone(CgroupSweep& sweep, unsigned long long pid_namespace, const struct stat& group) {
  const auto made = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(group.st_mtim.tv_sec) + std::chrono::nanoseconds(group.st_mtim.tv_nsec)));
  const auto judged = [&] {
    const auto& count = *sweep.state.count;
    return made + namespace_count_margin < count.taken && !std::ranges::binary_search(count.in_use, pid_namespace);
  };
  if (sweep.state.count && judged()) return true;
  // A namespace in use then may be gone now, and a group newer than the count is not judged by it.
  if (sweep.state.count && sweep.now - sweep.state.count->counted_at < namespace_count_interval) return false;
  sweep.state.count = count_pid_namespaces(sweep.own_namespace);
  if (!sweep.state.count) {
    // Nothing can be told this way here; asked again only after the interval.
    sweep.state.count = NamespaceCount{{}, std::chrono::system_clock::time_point::min(), sweep.now};
    return false;
  }
  return judged();
}

// Removes the empty control groups of jobs whose holder is gone: a holder killed outright, one
// whose job let its programs run on until after the holder's end, one in a PID namespace torn down
// whole (a container's or a sandbox's), and groups this process's own jobs let go of while they
// still held processes. A job started by a process inside another job has its group below that
// job's, and a group with groups below it cannot go: the abandoned ones below go first. Groups that
// still hold processes, another account's, those whose holder lives or may live, and every other
// folder stay. A holder in another PID namespace is judged only from the machine's first one.
void remove_abandoned_cgroups(CgroupSweep& sweep, const std::string& parent, int depth = 0) {
  // Read entry by entry, and a name judged before anything is made of it: the folder also holds
  // the groups of every other namespace's jobs, which can number thousands, and this runs at every
  // job's start.
  DIR* folder_entries = ::opendir(parent.c_str());
  if (folder_entries == nullptr) return;
  const int folder_fd = ::dirfd(folder_entries);
  const pid_t own_pid = ::getpid();
  const uid_t account = ::geteuid();
  // What this opening may not try is left unread for the next.
  while (const dirent* entry = sweep.tries_left > 0 ? ::readdir(folder_entries) : nullptr) {
    const std::string_view name = entry->d_name;
    const auto parsed = job_group_name(name);
    if (!parsed) continue;
    const bool own_namespace = parsed->pid_namespace == sweep.own_namespace;
    if (!own_namespace && sweep.own_namespace != first_pid_namespace) continue;
    // Asked of the kernel in this namespace, not of /proc (which may show another namespace, or a
    // leader whose other threads still run as ended): only a pid nobody has is gone.
    if (own_namespace && parsed->holder != own_pid && (::kill(parsed->holder, 0) == 0 || errno != ESRCH)) continue;
    struct stat group {};
    if (::fstatat(folder_fd, entry->d_name, &group, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(group.st_mode)) continue;
    if (group.st_uid != account) continue;
    const std::string folder = parent + "/" + std::string(name);
    if (own_namespace && parsed->holder == own_pid && sweep.state.held.contains(folder)) continue;
    if (!own_namespace && !holder_in_other_namespace_gone(sweep, parsed->pid_namespace, group)) continue;
    if (auto busy = sweep.state.busy.find(folder); busy != sweep.state.busy.end()) {
      if (busy->second > sweep.now) continue;
      sweep.state.busy.erase(busy);
    }
    --sweep.tries_left;
    if (::rmdir(folder.c_str()) == 0 || errno != EBUSY) continue;
    // Groups below it, or processes in it: the gone holder's groups below go first.
    if (depth < 16) remove_abandoned_cgroups(sweep, folder, depth + 1);
    if (::rmdir(folder.c_str()) == 0 || errno != EBUSY) continue;
    if (sweep.state.busy.size() >= busy_groups_kept) std::erase_if(sweep.state.busy, [&](const auto& kept) { return kept.second <= sweep.now; });
    if (sweep.state.busy.size() < busy_groups_kept) sweep.state.busy.emplace(folder, sweep.now + busy_group_pause);
  }
  ::closedir(folder_entries);
}

// The sweep of one job's opening, in the folder its group is made in. Fails, removing nothing,
// where this process's own namespace cannot be told: no holder can then be told gone.
std::expected<void, std::string> remove_abandoned_cgroups(const std::string& parent) {
  const auto space = own_job_namespace();
  if (!space) return std::unexpected(space.error());
  auto& state = cgroup_sweep_state();
  // Held throughout: a group this process makes meanwhile is named held before it is made.
  std::lock_guard lock(state.mutex);
  CgroupSweep sweep{state, *space};
  remove_abandoned_cgroups(sweep, parent);
  return {};
}

// A new control group for a job, beside nothing else of ours; empty when this process may not
// make one or move processes into it, or cannot tell its own group or PID namespace.
std::string make_job_cgroup() {
  // Not told is as none: the job then holds its processes as their subreaper, as where the machine
  // gives no groups, and no group is swept that could not be judged.
  const auto told = own_cgroup_folder();
  const std::optional<std::string> parent = told ? *told : std::nullopt;
  if (!parent || ::access((*parent + "/cgroup.procs").c_str(), W_OK) != 0) return {};
  // A namespace not told is as no group too: one named without it is never swept by anyone (it
  // only stays behind), and no holder of an earlier group can be judged gone.
  const auto prefix = own_job_cgroup_prefix();
  if (!prefix || !remove_abandoned_cgroups(*parent)) return {};
  static std::atomic<unsigned> counter{0};
  // The holder's start follows its pid, so that a later process given the same pid never names a
  // group as this one did: another process's sweep that judged this holder gone and then removes
  // one of its groups by name could otherwise remove the group the later one had just made under
  // that very name, before anything of its job is in it. (A sweep reads only the namespace and the
  // pid; what follows is the name's own.) Without a start to read it is 0.
  const auto self = this_process_as_proc_shows_it();
  const std::string holder = std::to_string(::getpid()) + "-" + std::to_string(self ? self->start_ticks : 0);
  // A name can be taken by a group that an earlier process of the same pid and start left holding
  // processes (nobody sweeps it while they run): the next number is tried.
  const std::string stem =
      *parent + "/" + *prefix + holder + "-";
  // A group removed again before it is checked is passed over the same way.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string folder = stem + std::to_string(counter++);
    // Held before it is made, so that no sweep of this process takes it for one let go of.
    hold_job_cgroup(folder);
    // A group of the job's own that another account could make groups in would be theirs too.
    if (const std::error_code made = create_folder_with_mode(folder, 0755)) {
      let_go_of_job_cgroup(folder);
      if (made == std::errc::file_exists) continue;
      ::rmdir(folder.c_str());
      return {};
    }
    if (::access((folder + "/cgroup.kill").c_str(), W_OK) == 0 && ::access((folder + "/cgroup.procs").c_str(), W_OK) == 0) {
      return folder;
    }
    const bool removed = errno == ENOENT;
    ::rmdir(folder.c_str());
    let_go_of_job_cgroup(folder);
    if (!removed) return {};
  }
  return {};
}

// Every process in a control group and the groups below it.
// With `unseen`, also whether a group lists a process that has no id in this PID namespace: read
// from inside one, the kernel lists a process of an outer namespace as 0.
void cgroup_pids(const std::string& folder, std::vector<pid_t>& into, bool* unseen = nullptr, int depth = 0) {
  if (auto text = read_small(folder + "/cgroup.procs")) {
    parse_pids(*text, into);
    if (unseen != nullptr) {
      for (std::string_view rest = *text; !rest.empty();) {
        const auto line_end = std::min(rest.find('\n'), rest.size());
        if (rest.substr(0, line_end) == "0") *unseen = true;
        rest.remove_prefix(std::min(line_end + 1, rest.size()));
      }
    }
  }
  if (depth >= 16) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
      cgroup_pids(it->path().string(), into, unseen, depth + 1);
  }
}

// Whether every process in control group `cgroup` (and the groups below it) is one of `members`,
// or descends from one (forked by a member since the look that found them): none is a process that
// wrote itself into the group, which would be ended with it. The members are /proc's ids; the group
// lists this namespace's, each looked at by the id /proc shows (one that cannot be told, gone
// meanwhile among them, counts as a stranger: the group is then not ended whole this time).
bool holds_only_the_jobs(const std::string& cgroup, const std::vector<detail::JobMember>& members) {
  std::set<pid_t> known;
  for (const auto& member : members) known.insert(member.shown);
  std::vector<pid_t> in_group;
  bool unseen = false;
  cgroup_pids(cgroup, in_group, &unseen);
  // A process the group lists without an id here joined it from outside this namespace: no member.
  if (unseen) return false;
  const ProcTableView view = proc_table_view();
  for (pid_t at : shown_of_owns_in_this_namespace(in_group, view)) {
    if (at <= 0) return false;
    for (int depth = 0; !known.contains(at); ++depth) {
      auto stat = read_proc_stat(at);
      // One that ended meanwhile is no stranger.
      if (!stat || has_ended(*stat)) break;
      if (depth == 64 || stat->parent <= 1) return false;
      at = stat->parent;
    }
  }
  return true;
}

void make_subreaper() {
  // Setting it twice is harmless, so racing threads need no lock. The fork handlers are in place
  // before the mark is set, so no child forked after it keeps it.
  (void)own_children();
  if (adopts_orphans()) return;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) subreaper_process.store(::getpid());
}

// Starts the idle leader of a job's group (the group is its pid), to end what the job's keepers
// leave should this process die; `cgroup` is the job's control group, if any.
OsResult<pid_t> start_group_leader(const std::string& cgroup, bool kill_on_close, std::optional<rlim_t> mark,
                                   const UnheldHosts& unheld, int keeper_line) {
  // Without a control group the job's orphans must come to us rather than to init.
  if (cgroup.empty()) make_subreaper();
  pid_t parent = ::getpid();
  LeaderJob job;
  job.has_mark = mark.has_value();
  job.mark = mark.value_or(0);
  job.unheld = unheld;
  pid_t leader = fork_own_child();
  if (leader < 0) return std::unexpected(last_os_error());
  if (leader == 0) {
    ::setpgid(0, 0);
    run_group_leader(parent, kill_on_close, job, keeper_line);
  }
  // Also from this side, so the group exists before anyone is asked to join it.
  if (::setpgid(leader, leader) != 0 && errno != EACCES) {
    auto error = last_os_error();
    ::kill(leader, SIGKILL);
    reap(leader);
    return std::unexpected(error);
  }
  return leader;
}

// Signals the member /proc shows as `shown` only while it is still the one that started at
// `start_time`: held by a pidfd opened by this namespace's id for it before its start is looked at.
// Where no pidfd may be had, by the id here it was found with (see own_id_of_shown_below), its start
// read again just before.
void signal_exact(const detail::JobMember& member, int signal, const ProcTableView& view) {
  const pid_t shown = member.shown;
  int fd = pidfd_of_shown(shown, view);
  auto stat = read_proc_stat(shown);
  bool same = stat && stat->start_time == member.start_time;
#ifdef SYS_pidfd_send_signal
  if (fd >= 0) {
    if (same) ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
    ::close(fd);
    return;
  }
#endif
  if (fd >= 0) ::close(fd);
  pid_t here = own_id_of_shown(shown, view);
  if (here <= 0 && view.depth > 1 && !kernel_gives_pidfds()) here = member.own;
  // Without a pidfd the member may still end, and a newcomer take its id, between the read of its start
  // and this signal: a gap no id can close (see Process::kill).
  if (same && here > 0) ::kill(here, signal);
}

}  // namespace

// The tracking is there from the start, so starts on several threads at once share its lock.
Job::Job(bool kill_on_close) : kill_on_close_(kill_on_close), tracking_(std::make_unique<Tracking>()) {}

OsStatus Job::open_group() {
  // Only a job moved from has none; it is used again from one thread.
  if (!tracking_) tracking_ = std::make_unique<Tracking>();
  std::string cgroup;
  int keeper_line_read = -1;
  {
    std::unique_lock lock(tracking_->mutex);
    tracking_->opened.wait(lock, [&] { return !tracking_->opening; });
    if (group_) return {};
    tracking_->seen.clear();
    if (tracking_->cgroup.empty()) tracking_->cgroup = make_job_cgroup();
    cgroup = tracking_->cgroup;
    if (tracking_->life_write < 0) {
      // A line, not a pipe: a process of the account that opened a pipe's write end again through
      // /proc would keep the keepers from learning that the job let go or that its holder died,
      // for as long as it held that end.
      int life[2];
      if (!open_process_line(life)) return std::unexpected(last_os_error());
      tracking_->life_read = life[0];
      tracking_->life_write = life[1];
    }
    // Each leader has a line of its own: one whose start failed leaves no line without a reader.
    close_fd(tracking_->keeper_line_write);
    int line[2];
    // A line, not a pipe: a process of the account that opened a pipe's end again through /proc
    // (a program of the job among them) could speak in a keeper's stead and have a killed keeper
    // taken for one that ended by itself.
    if (!open_process_line(line)) return std::unexpected(last_os_error());
    // The kernel then tells the leader the sender of each word, a keeper without a pidfd of itself
    // among them: set before the leader or any keeper runs, as a word sent before goes without it.
    const int pass_credentials = 1;
    if (::setsockopt(line[0], SOL_SOCKET, SO_PASSCRED, &pass_credentials, sizeof pass_credentials) != 0) {
      auto error = last_os_error();
      close_fd(line[0]);
      close_fd(line[1]);
      return std::unexpected(error);
    }
    keeper_line_read = line[0];
    tracking_->keeper_line_write = line[1];
    tracking_->opening = true;
  }
  auto leader = start_group_leader(cgroup, kill_on_close_, tracking_->mark, tracking_->unheld, keeper_line_read);
  // The leader alone reads the line: it learns that every keeper is gone when the line closes.
  close_fd(keeper_line_read);
  {
    std::lock_guard lock(tracking_->mutex);
    if (leader) group_ = *leader;
    tracking_->opening = false;
  }
  tracking_->opened.notify_all();
  if (!leader) return std::unexpected(leader.error());
  return {};
}

void Job::close_group() {
  const bool had_group = group_.has_value();
  if (had_group) {
    // The leader is our own unreaped child, so its pid cannot name anyone else.
    ::kill(*group_, SIGKILL);
    reap(*group_);
    group_.reset();
  }
  // Also where the opening failed after the control group and the life line were made (the
  // leader's fork refused): they go with the job. One being opened at this moment is left to it.
  if (tracking_) {
    std::vector<pid_t> keepers;
    {
      std::lock_guard lock(tracking_->mutex);
      if (!had_group && tracking_->opening) return;
      // A group still holding processes (a job that lets them run on) stays until they end.
      // One that does not go yet is let go of once the job goes, and swept once it is empty.
      if (!tracking_->cgroup.empty() && ::rmdir(tracking_->cgroup.c_str()) == 0) {
        let_go_of_job_cgroup(tracking_->cgroup);
        tracking_->cgroup.clear();
      }
      tracking_->seen.clear();
      // The keepers learn that the job let go: those of a kill-on-close job end what is left below
      // them, the others go on until it ends.
      close_fd(tracking_->life_read);
      close_fd(tracking_->life_write);
      close_fd(tracking_->keeper_line_write);
      keepers = std::exchange(tracking_->keepers, {});
    }
    release_keepers(std::move(keepers));
  }
}

void Job::note_pipes_of(uid_t account) {
  if (!tracking_) return;
  auto noted = [&] {
    return std::ranges::any_of(tracking_->pipe_notes, [&](const PipeFolderNote& note) { return note.account() == account; });
  };
  {
    std::lock_guard lock(tracking_->mutex);
    if (noted()) return;
  }
  // Taken outside the lock: a note waits for the file system's clock to tick.
  PipeFolderNote note = note_pipe_folder(account);
  std::lock_guard lock(tracking_->mutex);
  if (!noted()) tracking_->pipe_notes.push_back(std::move(note));
}

void Job::sweep_pipes_left() {
  if (!tracking_) return;
  std::vector<PipeFolderNote> notes;
  {
    std::lock_guard lock(tracking_->mutex);
    notes = std::exchange(tracking_->pipe_notes, {});
  }
  const auto until = Clock::now() + pipe_sweep_limit;
  for (const PipeFolderNote& note : notes) (void)remove_unheld_pipes_new_since(note, until);
}

void Job::let_go() {
  if (kill_on_close_ && group_) (void)terminate();
  // What ended by itself left its names as a killed program does.
  const bool none_run = left_running().none();
  if (none_run) sweep_pipes_left();
  keep_or_release_mark(none_run);
  close_group();
}

Job::~Job() { let_go(); }

Job::Job(Job&& other) noexcept
    : group_(std::exchange(other.group_, std::nullopt)),
      kill_on_close_(other.kill_on_close_),
      tracking_(std::move(other.tracking_)) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    let_go();
    group_ = std::exchange(other.group_, std::nullopt);
    kill_on_close_ = other.kill_on_close_;
    tracking_ = std::move(other.tracking_);
  }
  return *this;
}

void Job::keep_or_release_mark(bool none_run) {
  // A job whose processes run on (one that lets them, or one they outlived) keeps its mark out of
  // the next jobs' reach: an orphan of it must never pass for a later job's.
  if (!tracking_ || !tracking_->mark) return;
  if (!none_run) return;
  release_job_mark(std::exchange(tracking_->mark, std::nullopt));
}

std::vector<detail::JobMember> Job::collect_members(detail::JobLookBudget* budget) const {
  std::vector<detail::JobMember> found;
  if (!group_ || !tracking_) return found;
  reap_adopted_orphans();
  reap_released_keepers();
  std::lock_guard lock(tracking_->mutex);
  // Every process is looked at and kept by the id /proc shows it by (found by /proc's lists of
  // children, or turned into it), which under an outer namespace's /proc is not the id this
  // process's kernel calls take: the leader and the keepers are our own children by those.
  const ProcTableView view = proc_table_view();
  const pid_t leader = shown_of_own_child(*group_, view);
  // Candidates with the start time they must have (0: any), and the process of this namespace /proc
  // showed each below (0: none) or its id here where that is known.
  struct Candidate {
    pid_t shown;
    unsigned long long start_time;
    pid_t parent;
    pid_t own;
  };
  std::vector<Candidate> queue;
  std::set<pid_t> visited{leader};
  auto consider = [&](pid_t pid, unsigned long long start_time, pid_t parent, pid_t own) {
    if (visited.insert(pid).second) queue.push_back({pid, start_time, parent, own});
  };
  // What hangs below a keeper is the job's, however it left. A keeper with nothing running below
  // it is ending (it ends once it has reaped what ended): it is reaped once it has, and by then it
  // has handed on whatever still hung below it. A keeper does not end while anything runs below
  // it; one that ended all the same, however (killed by a process of the job, say), has left that
  // to this process, which finds it by the job's mark.
  std::map<pid_t, pid_t> keepers_shown;
  for (pid_t keeper : tracking_->keepers) visited.insert(keepers_shown[keeper] = shown_of_own_child(keeper, view));
  tracking_->unseen_keepers = 0;
  std::erase_if(tracking_->keepers, [&](pid_t keeper) {
    const pid_t keeper_shown = keepers_shown[keeper];
    // One that cannot be looked below may have anything running there: it is not waited for.
    bool running_below = keeper_shown <= 0;
    for (pid_t child : keeper_shown > 0 ? children_of(keeper_shown, budget) : std::vector<pid_t>{}) {
      consider(child, 0, keeper_shown, 0);
      auto stat = read_proc_stat(child);
      if (stat && !has_ended(*stat)) running_below = true;
    }
    // A keeper whose children were not all read may have some running: it is not waited for.
    if (budget != nullptr && budget->cut) running_below = true;
    int raw = 0;
    pid_t done = wait_own_child(keeper, &raw, WNOHANG);
    if (done == 0 && !running_below) {
      // Bounded, and woken first: a process of the account may have stopped it.
      ::kill(keeper, SIGCONT);
      for (auto until = Clock::now() + keeper_end_wait; done == 0 && Clock::now() < until;) {
        pause_for(std::chrono::milliseconds(1));
        done = wait_own_child(keeper, &raw, WNOHANG);
      }
    }
    if (done != 0 && !(done == keeper && WIFEXITED(raw) && WEXITSTATUS(raw) == keeper_own_end_code))
      tracking_->lost_keeper = true;
    if (done == 0 && keeper_shown <= 0) ++tracking_->unseen_keepers;
    return done != 0;
  });
  // A process of the holder's account may write itself into the job's control group, as any
  // process of the session may join its process group: neither makes it the job's. What the control
  // group adds is what came from the job's keepers and carries their mark (an orphan of a keeper
  // that was killed, whose parent chain is gone); the process group adds nothing.
  // What came to this process and what the control group holds are read before the keepers are
  // looked at again: a keeper that ended after the look above, handing on what hung below it, is
  // then seen to have ended.
  std::vector<pid_t> adopted;
  if (tracking_->mark) adopted = adopted_orphans(budget);
  std::vector<pid_t> in_cgroup;
  if (!tracking_->cgroup.empty()) cgroup_pids(tracking_->cgroup, in_cgroup);
  // The control group lists this namespace's ids: each with the id /proc shows it by.
  std::vector<std::pair<pid_t, pid_t>> in_cgroup_shown;
  const std::vector<pid_t> cgroup_shown = shown_of_owns_in_this_namespace(in_cgroup, view);
  for (std::size_t i = 0; i < in_cgroup.size(); ++i)
    if (cgroup_shown[i] > 0) in_cgroup_shown.emplace_back(cgroup_shown[i], in_cgroup[i]);
  if (!tracking_->lost_keeper) tracking_->lost_keeper = std::ranges::any_of(tracking_->keepers, keeper_was_lost);
  const bool lost = tracking_->lost_keeper;
  for (pid_t pid : adopted) {
    if (is_orphan_of_lost_keeper(pid, *tracking_->mark, lost)) consider(pid, 0, view.self, 0);
  }
  // A job without a mark (its holder's range left no room) has only its control group to go by.
  for (const auto& [pid, own] : in_cgroup_shown) {
    if (tracking_->mark ? is_orphan_of_lost_keeper(pid, *tracking_->mark, lost) : lost) consider(pid, 0, 0, own);
  }
  for (const auto& [member, own] : tracking_->seen) consider(member.first, member.second, 0, own);
  while (!queue.empty()) {
    if (budget != nullptr && !budget->take()) break;
    const Candidate candidate = queue.back();
    queue.pop_back();
    const pid_t pid = candidate.shown;
    auto stat = read_proc_stat(pid);
    if (!stat || has_ended(*stat) || (candidate.start_time != 0 && stat->start_time != candidate.start_time)) continue;
    // The hosts of services and tasks are no job's, nor is anything below them.
    if (is_unheld_host(pid, tracking_->unheld)) continue;
    // Its id here, read now where it is not known yet: without pidfds under an outer /proc only one
    // found below a process of this namespace can be told (it is counted all the same).
    pid_t own = candidate.own;
    if (own <= 0) own = candidate.parent > 0 ? own_id_of_shown_below(pid, candidate.parent, view) : own_id_of_shown(pid, view);
    found.push_back({pid, stat->start_time, own});
    for (pid_t child : children_of(pid, budget)) consider(child, 0, pid, 0);
  }
  // A look cut short forgets none it saw before: a member that left the tree is found by this list
  // alone, and the next whole walk must still find it.
  if (budget == nullptr || !budget->cut) tracking_->seen.clear();
  for (const auto& member : found) tracking_->seen[{member.shown, member.start_time}] = member.own;
  return found;
}

namespace {

std::vector<pid_t> own_ids_of(const std::vector<detail::JobMember>& members) {
  // By the ids this process's kernel calls take, as a started process's pid is.
  std::vector<pid_t> pids;
  for (const auto& member : members)
    if (member.own > 0) pids.push_back(member.own);
  return pids;
}

}  // namespace

std::vector<pid_t> Job::members() const { return own_ids_of(collect_members()); }

detail::JobLeft Job::left_running() const {
  detail::JobLeft left;
  left.members = collect_members().size();
  if (!tracking_) return left;
  std::lock_guard lock(tracking_->mutex);
  left.unseen_keepers = tracking_->unseen_keepers;
  return left;
}

std::optional<std::vector<pid_t>> Job::members(ProcLookDeadline deadline, std::size_t cap) const {
  detail::JobLookBudget budget{deadline, cap};
  auto found = collect_members(&budget);
  if (budget.cut) return std::nullopt;
  return own_ids_of(found);
}

OsStatus Job::signal_all(int signal) {
  // Without its leader the job owns no group any more, and the id may be someone else's.
  if (!group_) return {};
  std::string cgroup;
  if (signal == SIGKILL && tracking_) {
    std::lock_guard lock(tracking_->mutex);
    cgroup = tracking_->cgroup;
  }
  const auto members = collect_members();
  // The control group ends whole (and with it what a member forks meanwhile) only while it holds
  // nothing but the job's: a process of the account may write itself into it, which makes it no
  // member, as joining the process group does not.
  if (!cgroup.empty() && holds_only_the_jobs(cgroup, members)) {
    int fd = ::open((cgroup + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] auto written = ::write(fd, "1", 1);
      ::close(fd);
    }
  }
  // Each member by itself, never the process group, which any process of the session may join.
  const ProcTableView view = proc_table_view();
  for (const auto& member : members) signal_exact(member, signal, view);
  if (signal == SIGKILL && tracking_) {
    // A keeper a process of the job stopped would never reap what is killed below it. Keepers are
    // unreaped children of ours: their pids name nobody else.
    std::lock_guard lock(tracking_->mutex);
    for (pid_t keeper : tracking_->keepers) ::kill(keeper, SIGCONT);
  }
  return {};
}

namespace {

// A job whose members outlived its kill's wait (one the kernel holds in a wait no signal breaks),
// or whose keepers run on with what is below them unseen (their ids here could not be told).
OsError members_left_error(const detail::JobLeft& left) {
  std::string text;
  if (left.members != 0)
    text = std::to_string(left.members) + (left.members == 1 ? " process" : " processes") +
           " of the job still running after it was ended";
  if (left.unseen_keepers != 0)
    text += (text.empty() ? "" : "; ") + std::to_string(left.unseen_keepers) +
            (left.unseen_keepers == 1 ? " keeper" : " keepers") +
            " of the job still running after it was ended, what runs below them unseen";
  return OsError{win_error::timeout, text};
}

}  // namespace

OsStatus Job::terminate() {
  // Killing is asynchronous, and a process may start another until it is gone: again until
  // none is left, and return once they really are gone.
  auto deadline = Clock::now() + kill_settle_limit;
  for (;;) {
    if (auto sent = signal_all(SIGKILL); !sent) return sent;
    if (left_running().none() || Clock::now() >= deadline) break;
    pause_for(member_poll_interval);
  }
  reap_adopted_orphans();
  // A process that outlived the wait keeps the group's id itself, and the job still runs: said as
  // such, never as ended, also where its id here cannot be told or what runs below a keeper cannot
  // be seen. Once none is left the id is free, and the names the job's programs bound and nothing
  // holds go with them.
  if (const detail::JobLeft left = left_running(); !left.none()) return std::unexpected(members_left_error(left));
  sweep_pipes_left();
  close_group();
  return {};
}

OsStatus Job::end(std::chrono::milliseconds grace) {
  if (auto sent = signal_all(SIGTERM); !sent) return sent;
  auto deadline = platform::deadline_after(grace);
  while (!members().empty() && Clock::now() < deadline) pause_for(member_poll_interval);
  return terminate();
}

// Fails where this process's own group cannot be told (a table of mounts past its cap that names no
// unified hierarchy in the part read): it may still be in a job's.
OsStatus leave_job_control_groups() {
  const auto told = own_cgroup_folder();
  // Not told is no leaving: this process may still be in a job's group, which that job ends whole.
  if (!told) return std::unexpected(os_error_from_code(win_error::not_found));
  const std::optional<std::string>& own = *told;
  if (!own) return {};
  std::string folder = *own;
  for (;;) {
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || !std::string_view(folder).substr(slash + 1).starts_with(job_cgroup_prefix)) break;
    folder.resize(slash);
  }
  if (folder == *own) return {};
  int fd = ::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  const bool moved = ::write(fd, "0", 1) == 1;
  auto error = last_os_error();
  ::close(fd);
  if (!moved) return std::unexpected(error);
  return {};
}

// ---- process list ---------------------------------------------------------------------------

OsResult<std::vector<ProcessEntry>> list_processes() {
  std::error_code ec;
  fs::directory_iterator probe("/proc", ec);
  if (ec) return std::unexpected(os_error_from_errno(ec.value()));
  std::vector<ProcessEntry> entries;
  for_each_process([&](pid_t pid) {
    auto stat = read_proc_stat(pid);
    if (!stat) return;  // gone meanwhile
    ProcessEntry entry{pid, stat->parent, stat->comm};
    if (const auto exe = process_image_path(pid)) {
      std::string name = fs::path(*exe).filename().string();
      constexpr std::string_view deleted = " (deleted)";
      if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
      if (!name.empty()) entry.exe_name = name;
    }
    entries.push_back(std::move(entry));
  });
  return entries;
}

namespace {

// Whether the /proc mounted here (the topmost mount there) may hide the processes a reader may not
// look at, as hidepid=2 ("invisible") and hidepid=4 ("ptraceable") do; hidepid=1 shows every
// entry, closed. A table of mounts not read whole cannot say it does not. Read only where an entry
// was not found.
bool proc_hides_processes() {
  const auto mounts = read_mount_table();
  if (!mounts) return true;
  bool hides = false;
  std::istringstream lines(*mounts);
  for (std::string line; std::getline(lines, line);) {
    // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || point != "/proc") continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type, source, options;
    if (!(after >> type >> source >> options) || type != "proc") continue;
    hides = false;
    std::istringstream each(options);
    for (std::string option; std::getline(each, option, ',');)
      if (option == "hidepid=2" || option == "hidepid=4" || option == "hidepid=invisible" || option == "hidepid=ptraceable")
        hides = true;
  }
  return hides;
}

}  // namespace

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  errno = 0;
  if (auto stat = read_proc_stat(pid)) return !has_ended(*stat);
  // No entry is gone, but in a table that hides what this reader may not look at (hidepid): there a
  // live process of this very account that keeps itself closed (one that changed its account, or
  // is not dumpable) has no entry either. A table that could not be read (no descriptor or memory
  // left) is no answer, since callers remove what a gone one held. In both only the kernel's own
  // "no such process" says so, asked only where /proc's ids are this namespace's own (under an
  // outer namespace's /proc the id names another process here, or none). Where they are, it is
  // asked at once: the mount read after the entry was missed may be another than the one it was
  // missed in (a /proc remounted from hiding to showing between the two took a live one for gone).
  const int failure = errno;
  const int depth = proc_table_view().depth;
  if (depth != 1 && (failure == ENOENT || failure == ESRCH) && !proc_hides_processes()) return false;
  if (depth > 1) return true;
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

bool process_runs_by_own_id(pid_t own) {
  if (own <= 0) return false;
  const ProcTableView view = proc_table_view();
  const pid_t shown = shown_id_of_own(own, view);
  if (shown > 0) return process_alive(shown);
  // Under an outer namespace's /proc without pidfds no pidfd tells the id /proc shows. A child of
  // this process that ended stays a zombie until it is reaped, and a signal 0 still reaches it: the
  // kernel's wait, which reaps nothing here, tells it ended. Someone else's (ECHILD) is found in
  // /proc among this namespace's processes, whose state tells (a zombie has ended); one found gone
  // before its state was read has ended. Only where none is found (a process of a namespace below,
  // one whose namespace this caller may not look at, a walk past its deadline) is the kernel's
  // signal 0 asked, which counts a zombie as running until its parent reaps it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(own), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == 0;
  if (const auto found = shown_of_own_found_in_this_namespace(own, view, proc_look_deadline())) {
    const bool alive = process_alive(found->shown);
    return alive && process_start_ticks(found->shown) == found->start_ticks;
  }
  return ::kill(own, 0) == 0 || errno != ESRCH;
}

pid_t current_process_id() { return ::getpid(); }

}  // namespace quelby::platform
