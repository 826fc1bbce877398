#include "platform/process_facts.hpp"
#include "platform/pause.hpp"
#include "platform/proc_files.hpp"
#include "platform/proc_tables.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <new>
#include <thread>
#include <fstream>
#include <sstream>
#include <vector>

namespace quelby::platform {

namespace {

// A page the kernel hands every forked child zeroed (MADV_WIPEONFORK), whatever made the child
// (fork, _Fork, a raw clone) and whatever it can read of /proc: a number this process put there is
// gone in a child, which takes a number of its own. Made at the first ask, or while the program
// starts; none where the kernel refuses (the key is then the id and namespace alone).
std::atomic<std::atomic<std::uint64_t>*> wiped_on_fork{nullptr};
// Numbers taken so far along this process's line: copied to a child, which counts on from there,
// so a child's number is above every number of its ancestors and never one they keyed with.
std::atomic<std::uint64_t> incarnations_taken{0};

std::atomic<std::uint64_t>* page_wiped_on_fork() {
  if (auto* page = wiped_on_fork.load()) return page;
  const long size = ::sysconf(_SC_PAGESIZE);
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  if (::madvise(mapped, static_cast<std::size_t>(size), MADV_WIPEONFORK) != 0) {
    ::munmap(mapped, static_cast<std::size_t>(size));
    return nullptr;
  }
  auto* made = new (mapped) std::atomic<std::uint64_t>(0);
  std::atomic<std::uint64_t>* none = nullptr;
  if (wiped_on_fork.compare_exchange_strong(none, made)) return made;
  ::munmap(mapped, static_cast<std::size_t>(size));
  return none;
}
// Made while the program starts, before any thread, where it can be.
[[maybe_unused]] const auto* const wiped_on_fork_made = page_wiped_on_fork();

// This process's number: the one on the page, or a new one where the page was wiped (a child).
// Plain calls alone: a forked child of a threaded process asks before it execs.
std::uint64_t this_incarnation() {
  auto* page = page_wiped_on_fork();
  if (page == nullptr) return 0;
  std::uint64_t now = page->load();
  if (now != 0) return now;
  const std::uint64_t fresh = incarnations_taken.fetch_add(1) + 1;
  return page->compare_exchange_strong(now, fresh) ? fresh : now;
}

int open_pidfd_of(pid_t own);

// The ioctl that answers a descriptor of the PID namespace a pidfd's process is in (kernels from
// 6.11; the headers here are older). Its number is the one /proc/<id>/ns/pid shows.
constexpr unsigned long pidfd_get_pid_namespace = _IO(0xFF, 5);

// This process's PID namespace: /proc/self/ns/pid's number, or where that cannot be read (no /proc,
// or one of a namespace this process is not in), the one a pidfd of this process names. Without it
// the first process of a namespace and a child sharing its memory that is first of another (both id
// 1, one page between them) had one key. 0 where neither can be had: a kernel or a filter refusing
// pidfd_open or the ioctl, or no descriptor left. Plain calls alone.
std::uint64_t this_pid_namespace() {
  struct stat facts {};
  if (::stat("/proc/self/ns/pid", &facts) == 0) return static_cast<std::uint64_t>(facts.st_ino);
  const int own = open_pidfd_of(::getpid());
  if (own < 0) return 0;
  const int space = ::ioctl(own, pidfd_get_pid_namespace, 0);
  ::close(own);
  if (space < 0) return 0;
  const bool seen = ::fstat(space, &facts) == 0;
  ::close(space);
  return seen ? static_cast<std::uint64_t>(facts.st_ino) : 0;
}

}  // namespace

ThisProcessKey this_process_key() { return {::getpid(), this_pid_namespace(), this_incarnation()}; }

namespace {

// The key of what this process keeps of itself once (its view of itself, its time namespace's
// offset), asked at every use of those: a forked child has another id than its parent but where it
// is the first process of a PID namespace made by the first of another, both id 1 (this process
// was forked, or forked nothing), and their namespaces tell them (or, where neither /proc nor a
// pidfd can tell those, the number a fork wipes). So only id 1 needs its namespace looked at, and every
// other process pays no look at /proc for the key (a walk of /proc reads a start per process).
ThisProcessKey key_of_what_is_kept() {
  const ThisProcessKey plain{::getpid(), 0, this_incarnation()};
  return plain.pid == 1 ? this_process_key() : plain;
}

std::optional<std::uint64_t> boot_time_seconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      std::uint64_t seconds = 0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
    stat.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The target of one of a process's links in /proc ("exe", "cwd").
std::optional<std::string> process_link(pid_t pid, const char* name, std::size_t max_bytes) {
  if (pid <= 0) return std::nullopt;
  std::vector<char> buffer(max_bytes);
  const std::size_t length = read_process_link(pid, name, buffer.data(), buffer.size());
  if (length == 0) return std::nullopt;
  return std::string(buffer.data(), length);
}

}  // namespace

std::optional<std::string> process_image_path(pid_t pid, std::size_t max_bytes) {
  return process_link(pid, "exe", max_bytes);
}

std::optional<std::string> process_working_folder(pid_t pid, std::size_t max_bytes) {
  return process_link(pid, "cwd", max_bytes);
}

namespace {

// How far the clock of the computer's start is moved for this process (a time namespace, as a
// restored container has), in clock ticks; 0 outside one. The kernel shows every process's start
// moved by the reader's offset.
std::int64_t read_boottime_offset_ticks() {
  std::ifstream offsets("/proc/self/timens_offsets");
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  std::string clock;
  long long seconds = 0, nanoseconds = 0;
  while (ticks_per_second > 0 && offsets >> clock >> seconds >> nanoseconds) {
    // Named, or by its clock id (CLOCK_BOOTTIME) in the first kernels that had the file.
    if (clock != "boottime" && clock != "7") continue;
    const long long nanoseconds_a_tick = 1'000'000'000LL / ticks_per_second;
    return seconds * ticks_per_second + nanoseconds / nanoseconds_a_tick;
  }
  return 0;
}

// Read once a process (a forked child may be in another time namespace); no lock, so that a child
// forked while another thread reads it never waits on one.
std::int64_t boottime_offset_ticks() {
  thread_local ThisProcessKey read_by{};
  thread_local std::int64_t offset = 0;
  if (const ThisProcessKey self = key_of_what_is_kept(); read_by != self) {
    offset = read_boottime_offset_ticks();
    read_by = self;
  }
  return offset;
}

// The id (field 1) and the start in clock ticks (field 22) of a /proc/<…>/stat file, the start as
// /proc shows it to this process (its time namespace's offset included).
std::optional<ProcessAsProcShowsIt> read_stat_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  ProcessAsProcShowsIt shown;
  const auto open = line.find(" (");
  if (open == std::string::npos || open == 0 || line.find_first_not_of("0123456789") != open) return std::nullopt;
  try {
    shown.pid = static_cast<pid_t>(std::stol(line.substr(0, open)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name may hold blanks and parentheses; the fields follow its last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index != 22) continue;
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
      shown.start_ticks = std::stoull(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return shown;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_ticks_as_shown(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto shown = read_stat_of("/proc/" + std::to_string(pid) + "/stat");
  if (!shown) return std::nullopt;
  return shown->start_ticks;
}

// In the computer's own terms, whatever time namespace this process reads it from, so that
// processes of different namespaces tell the same process by the same start.
std::optional<std::uint64_t> without_own_offset(std::uint64_t shown) {
  const std::int64_t offset = boottime_offset_ticks();
  if (offset > 0 && shown < static_cast<std::uint64_t>(offset)) return std::nullopt;
  return shown - static_cast<std::uint64_t>(offset);
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  const auto shown = start_ticks_as_shown(pid);
  if (!shown) return std::nullopt;
  return without_own_offset(*shown);
}

namespace {

// The inode number of the machine's first PID namespace, fixed by the kernel.
constexpr std::uint64_t first_pid_namespace = 0xEFFFFFFCu;

// How many ids /proc/self/status gives this process (NSpid: one a namespace, from the table's down
// to its own); none when the line is missing (a kernel without it).
std::optional<std::size_t> ids_in_the_table() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    std::size_t count = 0;
    for (std::string id; fields >> id;) ++count;
    if (count == 0) return std::nullopt;
    return count;
  }
  return std::nullopt;
}

// NSpid: the ids of a process from /proc's namespace down to its own (plain calls: see proc_files).
constexpr int most_nesting = 33;
int ids_of(pid_t id, unsigned long long (&ids)[most_nesting]) {
  char text[2048];
  const std::size_t got = read_proc_file(proc_path(id, "status").text, text, sizeof text);
  return numbers_after(text, got, "NSpid:", ids, most_nesting);
}

// Further up than any chain of processes that runs here.
constexpr int most_ancestors = 4096;

// The kernel's own threads are of the machine's first namespace alone, and its thread starter has
// id 2 there: a table that shows id 2 as a kernel thread is the machine's. Its flags are shown to
// every account, whatever it may look at of the process.
constexpr pid_t kernel_thread_starter = 2;
constexpr unsigned long long kernel_thread_flag = 0x00200000;  // PF_KTHREAD
bool shows_the_kernels_threads() {
  StatBrief starter;
  return read_stat_brief(kernel_thread_starter, starter) && (starter.flags & kernel_thread_flag) != 0;
}

// The namespace of process `at` when the table gives it a single id (so it is of the table's own
// namespace), read between two reads of its start that agree, so that a process that took its id
// meanwhile is not read for it; none when it has more ids, is gone, or keeps its namespaces closed
// to this process. `parent` gets its parent's id there (0 when it cannot be read).
std::optional<std::uint64_t> table_namespace_shown_by(pid_t at, pid_t& parent) {
  parent = 0;
  StatBrief before;
  unsigned long long ids[most_nesting];
  if (!read_stat_brief(at, before)) return std::nullopt;
  parent = before.parent;
  if (ids_of(at, ids) != 1) return std::nullopt;
  struct stat facts {};
  StatBrief after;
  const ProcPath path = proc_path(at, "ns/pid");
  if (!path.fits || ::stat(path.text, &facts) != 0 || !read_stat_brief(at, after) || after.start != before.start)
    return std::nullopt;
  return static_cast<std::uint64_t>(facts.st_ino);
}

// The most processes of the table looked at for one of its namespace's own, past the ancestors.
constexpr int most_processes_looked_at = 4096;

// The PID namespace an outer namespace's /proc is of (its inode number): the kernel names no
// namespace above this process's own to it, but a process of that table's own namespace shows its
// namespace like any other (/proc/<id>/ns/pid), and every process the table gives a single id is
// of it. The machine's table is told at once by the kernel's threads; otherwise the nearest
// ancestor of this process that has a single id and lets this process look, and failing all of
// them (another account's, not dumpable) any other process of the table that does. An ancestor
// closed to this process is stepped over, never taken for an answer: it says nothing of which
// table this is. 0 when none can be told: a name then carries a namespace no reader takes for its
// own table, so no reader judges this process by an id of another.
std::uint64_t namespace_of_the_outer_table() {
  if (shows_the_kernels_threads()) return first_pid_namespace;
  StatBrief self;
  char text[1024];
  const std::size_t got = read_proc_file(proc_path(0, "stat").text, text, sizeof text);
  if (got == 0 || !parse_stat_brief(text, got, self)) return 0;
  pid_t at = self.parent;
  for (int step = 0; step < most_ancestors && at > 0; ++step) {
    pid_t parent = 0;
    if (const auto table = table_namespace_shown_by(at, parent)) return *table;
    at = parent;
  }
  std::error_code ec;
  int looked = 0;
  for (std::filesystem::directory_iterator it("/proc", ec), end;
       !ec && it != end && looked < most_processes_looked_at; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    unsigned long long number = 0;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        !leading_number(name.data(), name.data() + name.size(), number))
      continue;
    ++looked;
    pid_t parent = 0;
    if (const auto table = table_namespace_shown_by(static_cast<pid_t>(number), parent)) return *table;
  }
  return 0;
}

int open_pidfd_of(pid_t own);

std::optional<ProcessAsProcShowsIt> read_this_process() {
  auto shown = read_stat_of("/proc/self/stat");
  if (!shown) return std::nullopt;
  const auto start = without_own_offset(shown->start_ticks);
  if (!start) return std::nullopt;
  shown->start_ticks = *start;
  if (const int own = open_pidfd_of(::getpid()); own >= 0) {
    shown->identity = pidfd_identity(own);
    ::close(own);
  }
  // A table of this process's own namespace shows it one id; one of an outer namespace shows it
  // more, and is that namespace's, which an ancestor of this process shows (the kernel refuses the
  // way up from here). Taken for the machine's table without a look, it named this process by ids of
  // another table to every reader of the machine's, who then took a live writer for one gone.
  std::uint64_t table = 0;
  if (const auto ids = ids_in_the_table(); ids && *ids > 1) {
    table = namespace_of_the_outer_table();
  } else if (struct stat facts {}; ::stat("/proc/self/ns/pid", &facts) == 0) {
    table = static_cast<std::uint64_t>(facts.st_ino);
  }
  if (table != first_pid_namespace) shown->pid_namespace = table;
  return shown;
}

}  // namespace

std::optional<ProcessAsProcShowsIt> this_process_as_proc_shows_it() {
  // Read once a process (and again in a forked child, which has an id of its own): every durable
  // write and every mark asks. No lock, so that a child forked while another thread reads it never
  // waits on one.
  thread_local ThisProcessKey read_by{};
  thread_local std::optional<ProcessAsProcShowsIt> shown;
  if (const ThisProcessKey self = key_of_what_is_kept(); read_by != self || !shown) {
    shown = read_this_process();
    read_by = self;
  }
  return shown;
}

pid_t this_process_id_as_proc_shows_it() {
  const auto self = this_process_as_proc_shows_it();
  return self ? self->pid : ::getpid();
}

bool named_in_this_table(std::optional<std::uint64_t> pid_namespace) {
  const auto self = this_process_as_proc_shows_it();
  // Without /proc this process's table cannot be told, so no id is known to be of it.
  if (!self) return false;
  const std::optional<std::uint64_t> here = self->pid_namespace;
  if (here.has_value() != pid_namespace.has_value()) return false;
  return !here.has_value() || (*here != 0 && *here == *pid_namespace);
}

ProcTableView proc_table_view() {
  ProcTableView view{::getpid(), ::getppid(), 0};
  unsigned long long ids[most_nesting];
  view.depth = ids_of(0, ids);
  if (view.depth <= 1) return view;
  view.self = static_cast<pid_t>(ids[0]);
  // The parent's id there is field 4 of this process's stat, after the command name's last ')'.
  char text[1024];
  const std::size_t got = read_proc_file(proc_path(0, "stat").text, text, sizeof text);
  const char* close = nullptr;
  for (std::size_t i = 0; i < got; ++i)
    if (text[i] == ')') close = text + i;
  unsigned long long parent = 0;
  if (close == nullptr || close + 4 >= text + got || close[1] != ' ' || close[3] != ' ' ||
      !leading_number(close + 4, text + got, parent))
    return view;
  view.parent = static_cast<pid_t>(parent);
  return view;
}

std::optional<std::uint64_t> pidfd_identity(int pidfd) {
  // "PIDF": the pidfd file system, whose inodes are one a process and never given again.
  constexpr decltype(statfs::f_type) pidfd_file_system = 0x50494446;
  struct statfs system {};
  struct stat facts {};
  if (pidfd < 0 || ::fstatfs(pidfd, &system) != 0 || system.f_type != pidfd_file_system || ::fstat(pidfd, &facts) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(facts.st_ino);
}

pid_t shown_id_of_pidfd(int pidfd) {
  char text[1024];
  unsigned long long seen[1] = {0};
  const std::size_t got = read_proc_file(proc_path(0, "fdinfo/", pidfd).text, text, sizeof text);
  // An ended process reads "Pid:\t-1", which is no number.
  if (numbers_after(text, got, "Pid:", seen, 1) != 1) return 0;
  return static_cast<pid_t>(seen[0]);
}

namespace {

// A kernel without the call answers ENOSYS; a sandbox's filter of the system calls it does not know
// (a container's) answers EPERM, which pidfd_open itself never does: both leave no pidfds to hold.
bool pidfds_refused(int error) { return error == ENOSYS || error == EPERM; }

int open_pidfd_of(pid_t own) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, own, 0));
#else
  (void)own;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

pid_t shown_id_of_own(pid_t own, const ProcTableView& view) {
  if (view.depth <= 1 || own <= 0) return own;
  const int pidfd = open_pidfd_of(own);
  if (pidfd < 0) return 0;
  const pid_t shown = shown_id_of_pidfd(pidfd);
  ::close(pidfd);
  return shown;
}

std::map<pid_t, ShownProcess> shown_of_owns_found_in_this_namespace(const std::vector<pid_t>& owns, const ProcTableView& view,
                                                                    std::chrono::steady_clock::time_point deadline) {
  std::map<pid_t, ShownProcess> found;
  std::vector<pid_t> sought;
  for (const pid_t own : owns)
    if (own > 0) sought.push_back(own);
  std::sort(sought.begin(), sought.end());
  sought.erase(std::unique(sought.begin(), sought.end()), sought.end());
  if (sought.empty() || view.depth <= 1) return found;
  struct stat mine {};
  if (::stat(proc_path(0, "ns/pid").text, &mine) != 0) return found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end && found.size() < sought.size();
       it.increment(ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return found;
    const std::string name = it->path().filename().string();
    unsigned long long number = 0;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        !leading_number(name.data(), name.data() + name.size(), number))
      continue;
    const auto shown = static_cast<pid_t>(number);
    const auto start = process_start_ticks(shown);
    unsigned long long ids[most_nesting];
    if (!start || ids_of(shown, ids) != view.depth) continue;
    const auto own = static_cast<pid_t>(ids[view.depth - 1]);
    if (!std::binary_search(sought.begin(), sought.end(), own) || found.contains(own)) continue;
    // A sibling namespace's process may have the same id at this depth: only one of this very
    // namespace is the one.
    struct stat theirs {};
    if (::stat(proc_path(shown, "ns/pid").text, &theirs) != 0 || theirs.st_ino != mine.st_ino ||
        theirs.st_dev != mine.st_dev)
      continue;
    if (process_start_ticks(shown) != start) continue;
    found.emplace(own, ShownProcess{shown, *start});
  }
  return found;
}

std::optional<ShownProcess> shown_of_own_found_in_this_namespace(pid_t own, const ProcTableView& view,
                                                                 std::chrono::steady_clock::time_point deadline) {
  const auto found = shown_of_owns_found_in_this_namespace({own}, view, deadline);
  if (found.empty()) return std::nullopt;
  return found.begin()->second;
}

namespace {

// A pidfd of the process /proc shows as `shown`, opened by its id in this namespace (put in `here`);
// -1 when it has none here or is gone.
int open_shown(pid_t shown, const ProcTableView& view, pid_t& here) {
  here = 0;
  if (shown <= 0) return -1;
  if (view.depth <= 1) {
    here = shown;
    return open_pidfd_of(shown);
  }
  unsigned long long ids[most_nesting];
  if (ids_of(shown, ids) < view.depth) return -1;
  // The id at this namespace's depth may be of a sibling namespace's process: only one whose pidfd,
  // opened by that id here, /proc shows as `shown` is the same process.
  const int pidfd = open_pidfd_of(static_cast<pid_t>(ids[view.depth - 1]));
  if (pidfd >= 0 && shown_id_of_pidfd(pidfd) == shown) {
    here = static_cast<pid_t>(ids[view.depth - 1]);
    return pidfd;
  }
  if (pidfd >= 0) ::close(pidfd);
  return -1;
}

}  // namespace

int pidfd_of_shown(pid_t shown, const ProcTableView& view) {
  pid_t here = 0;
  return open_shown(shown, view, here);
}

pid_t own_id_of_shown(pid_t shown, const ProcTableView& view) {
  if (view.depth <= 1 || shown <= 0) return shown;
  pid_t here = 0;
  const int pidfd = open_shown(shown, view, here);
  if (pidfd < 0) return 0;
  ::close(pidfd);
  return here;
}

pid_t own_id_of_shown_below(pid_t shown, pid_t parent, const ProcTableView& view) {
  const pid_t here = own_id_of_shown(shown, view);
  if (here > 0 || view.depth <= 1 || shown <= 0 || parent <= 0 || kernel_gives_pidfds()) return here;
  StatBrief before;
  StatBrief after;
  unsigned long long ids[most_nesting];
  if (!read_stat_brief(shown, before) || before.parent != parent || ids_of(shown, ids) < view.depth ||
      !read_stat_brief(shown, after) || after.parent != parent || after.start != before.start)
    return 0;
  return static_cast<pid_t>(ids[view.depth - 1]);
}

std::optional<HeldProcess> HeldProcess::of_shown(pid_t shown, const ProcTableView& view) {
  pid_t here = 0;
  int pidfd = open_shown(shown, view, here);
  if (pidfd < 0) {
    // Without pidfds only a table of this namespace's own lets the id itself be held by its start.
    if (view.depth > 1 || shown <= 0 || !pidfds_refused(errno)) return std::nullopt;
    here = shown;
  }
  // Read once the pidfd holds the process: if it is still the one /proc shows as `shown` after
  // this read, the start read was its own.
  const auto start = process_start_ticks(shown);
  HeldProcess held(shown, here, pidfd, start.value_or(0));
  if (!start || !held.still_the_one()) return std::nullopt;
  return held;
}

namespace {

// A pidfd of a socket's peer (Linux 6.5 on), where the headers are older.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

}  // namespace

namespace {

// Whether the process /proc shows as `shown` holds the socket `inode` among its descriptors: only a
// walk that saw it there says so.
bool holds_socket(pid_t shown, ino_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  return walk_process_descriptors(
             shown, [&](std::string_view target) { return target == wanted; }, proc_look_deadline()) ==
         DescriptorWalk::stopped;
}

}  // namespace

std::optional<HeldProcess> HeldProcess::of_peer(int connection, const ProcTableView& view, bool* not_knowable,
                                                ino_t held_socket) {
  if (not_knowable != nullptr) *not_knowable = false;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0 || size != sizeof pidfd) pidfd = -1;
  if (pidfd < 0) {
    if (peer.pid <= 0) return std::nullopt;
    const pid_t shown = shown_id_of_own(peer.pid, view);
    if (shown <= 0 && view.depth > 1 && held_socket != 0 && !kernel_gives_pidfds()) {
      const auto found = shown_of_own_found_in_this_namespace(peer.pid, view, proc_look_deadline());
      if (found && holds_socket(found->shown, held_socket)) {
        HeldProcess held(found->shown, peer.pid, -1, found->start_ticks, held_socket);
        if (held.still_the_one()) return held;
      }
    }
    if (shown <= 0 && view.depth > 1 && not_knowable != nullptr) *not_knowable = !kernel_gives_pidfds();
    return of_shown(shown, view);
  }
  // The kernel's own hold of the peer: what /proc shows for it is read through it.
  const pid_t shown = shown_id_of_pidfd(pidfd);
  const auto start = shown > 0 ? process_start_ticks(shown) : std::nullopt;
  HeldProcess held(shown, peer.pid, pidfd, start.value_or(0));
  if (!start || !held.still_the_one()) return std::nullopt;
  return held;
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : shown_(other.shown_), own_(other.own_), pidfd_(other.pidfd_), start_ticks_(other.start_ticks_),
      socket_(other.socket_) {
  other.pidfd_ = -1;
  other.shown_ = 0;
  other.own_ = 0;
}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pidfd_ >= 0) ::close(pidfd_);
  shown_ = other.shown_;
  own_ = other.own_;
  pidfd_ = other.pidfd_;
  start_ticks_ = other.start_ticks_;
  socket_ = other.socket_;
  other.pidfd_ = -1;
  other.shown_ = 0;
  other.own_ = 0;
  return *this;
}

HeldProcess::~HeldProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<std::uint64_t> HeldProcess::identity() const { return pidfd_identity(pidfd_); }

bool held_number_says_another(pid_t shown, std::optional<std::uint64_t> number) {
  if (!number) return false;
  const auto held = HeldProcess::of_shown(shown, proc_table_view());
  const auto identity = held ? held->identity() : std::nullopt;
  return identity && *identity != *number;
}

bool HeldProcess::still_the_one() const {
  if (shown_ <= 0) return false;
  // A pidfd of a process that was reaped shows no id.
  if (pidfd_ >= 0 && shown_id_of_pidfd(pidfd_) != shown_) return false;
  const auto start = process_start_ticks(shown_);
  return start && *start == start_ticks_ && (socket_ == 0 || holds_socket(shown_, socket_));
}

bool HeldProcess::signal(int number) const {
  if (pidfd_ >= 0) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0) == 0;
#else
    return false;
#endif
  }
  // Without a pidfd the process may end, and a newcomer take its id, between still_the_one's read of its
  // start and the kill: a gap no id can close, kept to those two calls.
  return socket_ == 0 && still_the_one() && own_ > 0 && ::kill(own_, number) == 0;
}

bool HeldProcess::ended_by(std::chrono::steady_clock::time_point until) const {
  constexpr auto look_again = std::chrono::milliseconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (pidfd_ >= 0) {
      // A pidfd turns readable once its process ended.
      pollfd ended{pidfd_, POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
      if (ready == 1) return true;
      if (ready < 0 && errno != EINTR) return false;
    } else if (!still_the_one()) {
      return true;
    } else if (left.count() > 0) {
      pause_for(std::min<std::chrono::milliseconds>(left, look_again));
    }
    if (std::chrono::steady_clock::now() >= until) return pidfd_ < 0 && !still_the_one();
  }
}

namespace {

// The state, the process group and the parent (fields 3, 5 and 4) of the stat file of process `id`
// (0: this one) as /proc shows it; false when it cannot be read.
bool read_state_and_group(pid_t id, char& state, pid_t& group, pid_t* parent = nullptr) {
  const ProcPath path = proc_path(id, "stat");
  if (!path.fits) return false;
  char text[2048];
  const std::size_t got = read_proc_file(path.text, text, sizeof text);
  const char* end = text + got;
  const char* close = end;
  for (const char* at = text; at < end; ++at)
    if (*at == ')') close = at;
  // ") S <parent> <group> "
  if (close == end || end - close < 4 || close[1] != ' ') return false;
  state = close[2];
  const char* at = close + 3;
  for (int field = 4; field <= 5; ++field) {
    while (at < end && *at == ' ') ++at;
    unsigned long long value = 0;
    if (!leading_number(at, end, value)) return false;
    while (at < end && *at >= '0' && *at <= '9') ++at;
    if (field == 4 && parent != nullptr) *parent = static_cast<pid_t>(value);
    if (field == 5) group = static_cast<pid_t>(value);
  }
  return true;
}

bool is_stopped_or_ended(char state) { return state == 'T' || state == 't' || thread_ended(state); }

}  // namespace

std::optional<pid_t> HeldProcess::group() const {
  char state = '?';
  pid_t group = 0;
  if (!read_state_and_group(shown_, state, group) || !still_the_one()) return std::nullopt;
  return group;
}

std::optional<pid_t> HeldProcess::parent() const {
  char state = '?';
  pid_t group = 0;
  pid_t parent = 0;
  if (!read_state_and_group(shown_, state, group, &parent) || !still_the_one()) return std::nullopt;
  return parent;
}

bool HeldProcess::runs_as(uid_t account) const {
  const ProcPath path = proc_path(shown_, "status");
  if (!path.fits) return false;
  char text[4096];
  const std::size_t got = read_proc_file(path.text, text, sizeof text);
  unsigned long long ids[4];
  if (numbers_after(text, got, "Uid:", ids, 4) < 2) return false;
  return ids[0] == account && ids[1] == account && still_the_one();
}

bool HeldProcess::stopped() const {
  std::error_code unlisted;
  const std::filesystem::path threads = std::filesystem::path("/proc") / std::to_string(shown_) / "task";
  for (std::filesystem::directory_iterator thread(threads, unlisted), end; !unlisted && thread != end;
       thread.increment(unlisted)) {
    const std::string stat = (thread->path() / "stat").string();
    char text[2048];
    const std::size_t got = read_proc_file(stat.c_str(), text, sizeof text);
    const char* close = nullptr;
    for (const char* at = text; at < text + got; ++at)
      if (*at == ')') close = at;
    // A thread gone between the listing and the read has ended.
    if (close == nullptr || close + 2 >= text + got) continue;
    if (!is_stopped_or_ended(close[2])) return false;
  }
  // A process gone, or one that cannot be listed, runs no more code of its own.
  return !unlisted || !still_the_one();
}

namespace {

// The id /proc shows for the tracer of process `shown`; 0 when nothing traces it or it is gone.
pid_t tracer_shown(pid_t shown) {
  const ProcPath path = proc_path(shown, "status");
  if (!path.fits) return 0;
  char text[4096];
  const std::size_t got = read_proc_file(path.text, text, sizeof text);
  unsigned long long tracer = 0;
  return numbers_after(text, got, "TracerPid:", &tracer, 1) == 1 ? static_cast<pid_t>(tracer) : 0;
}

}  // namespace

bool process_is_traced(pid_t shown) { return tracer_shown(shown) != 0; }

bool HeldProcess::traced() const { return process_is_traced(shown_) && still_the_one(); }

std::optional<pid_t> HeldProcess::tracer() const {
  const pid_t tracer = tracer_shown(shown_);
  if (tracer == 0 || !still_the_one()) return std::nullopt;
  return tracer;
}

bool stop_again_if_woken(const HeldProcess& held) {
  if (held.stopped() || held.traced()) return true;
  (void)held.signal(SIGSTOP);
  return false;
}

bool kernel_gives_pidfds() {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // No process has id 0: a kernel that knows the call refuses the id, one that does not (or a
  // sandbox that keeps it from this process), the call.
  return ::syscall(SYS_pidfd_open, 0, 0) < 0 && !pidfds_refused(errno);
#else
  return false;
#endif
}

GroupMembers processes_in_group(pid_t group) {
  GroupMembers members;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto id = static_cast<pid_t>(std::stol(name));
    char state = '?';
    pid_t its_group = 0;
    if (!read_state_and_group(id, state, its_group)) {
      // Gone meanwhile, or there and unreadable.
      std::error_code gone;
      if (std::filesystem::exists(it->path(), gone) || gone) members.whole = false;
      continue;
    }
    if (its_group == group) members.shown.push_back(id);
  }
  if (ec) members.whole = false;
  return members;
}

namespace {

// A process /proc shows as `shown`, held before it is judged to be of the group and the account's:
// the process checked is the one then signalled, whatever took its id meanwhile.
std::optional<HeldProcess> held_member(pid_t shown, pid_t group, uid_t account, const ProcTableView& view) {
  auto held = HeldProcess::of_shown(shown, view);
  if (!held || held->group() != group || !held->runs_as(account)) return std::nullopt;
  return held;
}

}  // namespace

std::optional<StoppedGroup> StoppedGroup::stop(pid_t group, uid_t account, std::chrono::steady_clock::time_point until,
                                               const HeldProcess* leaders_parent) {
  const ProcTableView view = proc_table_view();
  auto judged = [&](pid_t shown) { return held_member(shown, group, account, view); };
  auto leader = judged(group);
  if (!leader) return std::nullopt;
  // A number read before names the group meant only while its leader is the child it was: once
  // that group ended, the next process to lead a group may take the number (a test's launcher,
  // with its test and what that forks, under the same account). Judged on the leader held, while
  // the parent held still has its own number, so neither can have been handed on.
  if (leaders_parent != nullptr &&
      (leader->parent() != leaders_parent->shown() || !leaders_parent->still_the_one()))
    return std::nullopt;
  StoppedGroup stopped(group, account);
  // Where each held process is among them, by the id /proc shows.
  std::map<pid_t, std::size_t> held_at;
  auto take = [&](HeldProcess held) {
    (void)held.signal(SIGSTOP);
    held_at[held.shown()] = stopped.members_.size();
    stopped.members_.push_back(std::move(held));
  };
  take(std::move(*leader));
  // Whether a process /proc shows as `shown` is held already (and is still the one held: an id of
  // one that was reaped meanwhile may have come round to another).
  auto held_already = [&](pid_t shown) {
    const auto at = held_at.find(shown);
    return at != held_at.end() && stopped.members_[at->second].still_the_one();
  };
  for (int pass = 0; pass < group_stop_passes && std::chrono::steady_clock::now() < until; ++pass) {
    bool found_more = false;
    for (pid_t shown : processes_in_group(group).shown) {
      if (held_already(shown)) continue;
      if (auto held = judged(shown)) {
        take(std::move(*held));
        found_more = true;
      }
    }
    if (!found_more) break;
  }
  // A traced member's stop is its tracer's: one that passes it on never stops, so it is not waited
  // for (the kill reaches it all the same, and what it forks meanwhile is swept by the kill). One a
  // SIGCONT woke meanwhile is stopped again, until all hold still.
  constexpr auto look_again = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < until) {
    bool still = true;
    for (const HeldProcess& member : stopped.members_) still = stop_again_if_woken(member) && still;
    if (still) break;
    pause_for(look_again);
  }
  return stopped;
}

std::size_t StoppedGroup::kill() {
  std::size_t killed = 0;
  auto end_member = [&](const HeldProcess& member) {
    if (still_of_it(member)) {
      if (member.signal(SIGKILL)) ++killed;
    } else {
      // Moved out of the group, or made another account's, since it was stopped: not the group's
      // to end here (what is of the job still ends with it), so it goes on.
      (void)member.signal(SIGCONT);
    }
  };
  // The leader (held first) is ended last: while it is there, alive or not yet reaped, its id (the
  // group's number) is the group's, so whatever shows that number is of the group.
  for (std::size_t at = 1; at < members_.size(); ++at) end_member(members_[at]);
  const std::size_t looked_at = members_.size();
  auto group_is_the_one_stopped = [&] {
    return std::ranges::any_of(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(looked_at),
                               [&](const HeldProcess& member) {
                                 return member.still_the_one() && member.group() == group_;
                               });
  };
  // A member no stop reaches (its tracer takes the stop and lets it go on) may have started more of
  // the group since the look: those are ended too, each held and judged first, pass after pass
  // until one finds none. One killed stays listed until reaped, so it is passed over once held.
  const ProcTableView view = proc_table_view();
  for (int pass = 0; pass < group_stop_passes; ++pass) {
    bool found_more = false;
    for (pid_t shown : processes_in_group(group_).shown) {
      if (std::ranges::any_of(members_, [&](const HeldProcess& member) {
            return member.shown() == shown && member.still_the_one();
          }))
        continue;
      auto held = held_member(shown, group_, account_, view);
      // Judged after it is held: a group of that number made anew once all of this one ended is
      // none of its business.
      if (!held || !group_is_the_one_stopped()) continue;
      if (held->signal(SIGKILL)) ++killed;
      members_.push_back(std::move(*held));
      found_more = true;
    }
    if (!found_more) break;
  }
  if (!members_.empty()) end_member(members_.front());
  ended_ = true;
  return killed;
}

StoppedGroup::~StoppedGroup() {
  if (ended_) return;
  for (const HeldProcess& member : members_) (void)member.signal(SIGCONT);
}

std::optional<std::uint64_t> process_creation_filetime(pid_t pid) {
  // As shown: the computer's start this process reads is moved by its time namespace's offset too.
  auto start_ticks = start_ticks_as_shown(pid);
  auto boot = boot_time_seconds();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (!start_ticks || !boot || ticks_per_second <= 0) return std::nullopt;
  const auto tps = static_cast<std::uint64_t>(ticks_per_second);
  return filetime_unix_epoch + *boot * 10'000'000ull + *start_ticks / tps * 10'000'000ull +
         (*start_ticks % tps) * 10'000'000ull / tps;
}

std::vector<pid_t> process_snapshot() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<uid_t> process_account_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long uid = -1;
      if (fields >> uid && uid >= 0) return static_cast<uid_t>(uid);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quelby::platform
