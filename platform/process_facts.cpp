#include "platform/process_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quelby::platform {
namespace {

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
  std::vector<char> buffer(max_bytes + 1);
  const std::string link = "/proc/" + std::to_string(pid) + "/" + name;
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) > max_bytes) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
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
  thread_local pid_t read_by = 0;
  thread_local std::int64_t offset = 0;
  if (const pid_t self = ::getpid(); read_by != self) {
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

std::optional<ProcessAsProcShowsIt> read_this_process() {
  auto shown = read_stat_of("/proc/self/stat");
  if (!shown) return std::nullopt;
  const auto start = without_own_offset(shown->start_ticks);
  if (!start) return std::nullopt;
  shown->start_ticks = *start;
  // A table of this process's own namespace shows it one id; one of an outer namespace shows it
  // more, and that namespace cannot be named from inside (the kernel refuses the way up): it is
  // taken for the machine's first, as where a sandbox left the machine's table in place.
  if (const auto ids = ids_in_the_table(); ids && *ids > 1) return shown;
  struct stat facts {};
  if (::stat("/proc/self/ns/pid", &facts) != 0) {
    shown->pid_namespace = 0;
  } else if (static_cast<std::uint64_t>(facts.st_ino) != first_pid_namespace) {
    shown->pid_namespace = static_cast<std::uint64_t>(facts.st_ino);
  }
  return shown;
}

}  // namespace

std::optional<ProcessAsProcShowsIt> this_process_as_proc_shows_it() {
  // Read once a process (and again in a forked child, which has an id of its own): every durable
  // write and every mark asks. No lock, so that a child forked while another thread reads it never
  // waits on one.
  thread_local pid_t read_by = 0;
  thread_local std::optional<ProcessAsProcShowsIt> shown;
  if (const pid_t self = ::getpid(); read_by != self || !shown) {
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
  const std::optional<std::uint64_t> here = self ? self->pid_namespace : std::nullopt;
  if (here.has_value() != pid_namespace.has_value()) return false;
  return !here.has_value() || (*here != 0 && *here == *pid_namespace);
}

namespace {

// Plain-call pieces for readers that may run in a forked child before exec: no allocation, no
// stream, no lock.

// Appends `text`, then `number` when it is not negative, to the NUL-ended `path`; false when it does
// not fit.
bool append(char (&path)[64], const char* text, long number = -1) {
  std::size_t at = __builtin_strlen(path);
  for (; *text != '\0'; ++text) {
    if (at + 1 >= sizeof path) return false;
    path[at++] = *text;
  }
  if (number >= 0) {
    char reversed[24];
    int count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0 && count < 20);
    if (at + static_cast<std::size_t>(count) >= sizeof path) return false;
    while (count > 0) path[at++] = reversed[--count];
  }
  path[at] = '\0';
  return true;
}

// "/proc/<id>/<leaf>", or "/proc/self/<leaf>" for id 0, into `path`; false when it does not fit.
bool proc_path(char (&path)[64], long id, const char* leaf) {
  path[0] = '\0';
  return (id == 0 ? append(path, "/proc/self/") : append(path, "/proc/", id) && append(path, "/")) &&
         append(path, leaf);
}

// The start of a small file (up to `size` - 1 bytes), NUL-ended; its length, or -1.
long read_head(const char* path, char* into, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = ::read(fd, into + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  into[got] = '\0';
  return static_cast<long>(got);
}

// The numbers after `key` at the start of a line of `text` (tabs or blanks between), up to `most`.
int numbers_after(const char* text, const char* key, long* numbers, int most) {
  const std::size_t key_length = __builtin_strlen(key);
  for (const char* line = text; *line != '\0';) {
    if (__builtin_strncmp(line, key, key_length) == 0) {
      int count = 0;
      const char* at = line + key_length;
      while (count < most) {
        while (*at == ' ' || *at == '\t') ++at;
        if (*at < '0' || *at > '9') break;
        long value = 0;
        while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
        numbers[count++] = value;
      }
      return count;
    }
    while (*line != '\0' && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
  return 0;
}

// NSpid: the ids of a process from /proc's namespace down to its own.
constexpr int most_nesting = 33;
int ids_of(long id, long (&ids)[most_nesting]) {
  char path[64];
  char text[2048];
  if (!proc_path(path, id, "status") || read_head(path, text, sizeof text) <= 0) return 0;
  return numbers_after(text, "NSpid:", ids, most_nesting);
}

}  // namespace

ProcTableView proc_table_view() {
  ProcTableView view{::getpid(), ::getppid(), 0};
  long ids[most_nesting];
  view.depth = ids_of(0, ids);
  if (view.depth <= 1) return view;
  view.self = static_cast<pid_t>(ids[0]);
  // The parent's id there is field 4 of this process's stat, after the command name's last ')'.
  char path[64];
  char text[1024];
  if (!proc_path(path, 0, "stat") || read_head(path, text, sizeof text) <= 0) return view;
  const char* close = __builtin_strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return view;
  long parent = 0;
  for (const char* at = close + 4; *at >= '0' && *at <= '9'; ++at) parent = parent * 10 + (*at - '0');
  view.parent = static_cast<pid_t>(parent);
  return view;
}

namespace {

// The id /proc shows for the process a pidfd holds; 0 when it cannot be read (a kernel before
// pidfds showed it, or the process was reaped).
pid_t shown_id_of_pidfd(int pidfd) {
  char path[64];
  char text[1024];
  long seen[1] = {0};
  if (!proc_path(path, 0, "fdinfo/") || !append(path, "", pidfd) || read_head(path, text, sizeof text) <= 0 ||
      numbers_after(text, "Pid:", seen, 1) != 1)
    return 0;
  return static_cast<pid_t>(seen[0]);
}

}  // namespace

pid_t shown_id_of_own(pid_t own, const ProcTableView& view) {
  if (view.depth <= 1 || own <= 0) return own;
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, own, 0));
  if (pidfd < 0) return 0;
  const pid_t shown = shown_id_of_pidfd(pidfd);
  ::close(pidfd);
  return shown;
#else
  return 0;
#endif
}

pid_t own_id_of_shown(pid_t shown, const ProcTableView& view) {
  if (view.depth <= 1 || shown <= 0) return shown;
  long ids[most_nesting];
  if (ids_of(shown, ids) < view.depth) return 0;
  const auto here = static_cast<pid_t>(ids[view.depth - 1]);
  // The id at this namespace's depth may be of a sibling namespace's process: only one whose pidfd,
  // opened by that id here, /proc shows as `shown` is the same process.
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, here, 0));
  if (pidfd < 0) return 0;
  const bool same = shown_id_of_pidfd(pidfd) == shown;
  ::close(pidfd);
  return same ? here : 0;
#else
  return 0;
#endif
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
