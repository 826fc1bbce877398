#include "host/foundation/app_log.hpp"
#include "platform/fixed_mode_folders.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "host/foundation/secret_forms.hpp"
#include "host/foundation/signals.hpp"
#include "platform/accounts.hpp"
#include "platform/clock.hpp"
#include "platform/known_folders.hpp"
#include "platform/pause.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/runtime.hpp"
#include "platform/security.hpp"
#include "platform/outside_text.hpp"
#include "quelby/build_settings.hpp"
#include "platform/files.hpp"
#include "platform/deadline.hpp"

namespace quelby::foundation {

namespace {

constexpr std::size_t drain_block_bytes = 8192;

// Full access for the user, the system account and Administrators, nothing inherited from above.
bool restrict_folder_to_current_user(const std::filesystem::path& folder) {
  std::string sddl = "D:P(A;OICI;FA;;;" + platform::current_account_sid() + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  return platform::apply_protected_dacl(folder, sddl).has_value();
}

struct LogSlot {
  // Knows its holder, so that the end of a panicking process never waits on itself for it.
  HolderKnownMutex mutex;
  std::optional<AppLog> log;
  bool opened = false;  // tried since the last close, successful or not
};

LogSlot& slot() {
  static LogSlot* instance = new LogSlot();  // used by threads until the process ends
  return *instance;
}

void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // dropped: logging never reports
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool fd_is_valid(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor number above the standard ones, so a closed 0, 1 or 2 is never taken by the pipe.
int move_above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The pipe standard error goes through when the process started without one. Its copy thread
// reads and appends one block in a turn, which the end of the process takes to copy what the pipe
// still holds: the last words of a panic or a termination would otherwise go with the process, and
// no block is ever written out of its order.
struct CapturedOutput {
  HolderKnownMutex turn;
  std::atomic<int> read_fd{-1};
  // What comes through the pipe is the program's own lines and those of every program it started
  // that writes to standard error: each line is escaped as it goes into the log (under the turn).
  platform::LinesEscaped escaping;
};

CapturedOutput& captured_output() {
  static CapturedOutput* instance = new CapturedOutput();  // used by threads until the process ends
  return *instance;
}

// How many bytes the pipe holds now; a read of at most that many never blocks its only reader.
std::size_t bytes_waiting(int fd) {
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

void append_locked(LogSlot& s, std::string_view bytes);

// One block of what the pipe holds, read and written while the caller holds the copy's turn; false
// when nothing was waiting or the read failed.
bool copy_waiting_block(int read_fd, char (&buffer)[drain_block_bytes], bool log_held) {
  const std::size_t waiting = std::min(bytes_waiting(read_fd), sizeof buffer);
  if (waiting == 0) return false;
  ssize_t n = ::read(read_fd, buffer, waiting);
  if (n <= 0) return false;
  const std::string block = captured_output().escaping.take(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (log_held) {
    append_locked(slot(), block);
  } else {
    append_to_app_log(block);
  }
  return true;
}

// How long the copy of standard error waits before it looks again when the system refused its poll.
constexpr auto refused_poll_turn = std::chrono::milliseconds(200);

void drain_pipe_to_app_log(int read_fd) {
  char buffer[drain_block_bytes];
  CapturedOutput& captured = captured_output();
  for (;;) {
    pollfd ready{read_fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      // A poll the system refuses (no descriptor may be made for a moment, no kernel memory) says
      // nothing of the writers: closing the pipe here would end the program at its next line to
      // standard error. What is waiting is copied a turn at a time until a poll is given again.
      platform::pause_for(refused_poll_turn);
      std::lock_guard turn(captured.turn);
      while (copy_waiting_block(read_fd, buffer, false)) {
      }
      continue;
    }
    std::lock_guard turn(captured.turn);
    // Nothing waiting after a wake: the end's drain took it meanwhile, or every write end is gone.
    if (!copy_waiting_block(read_fd, buffer, false) && (ready.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
  }
  {
    std::lock_guard turn(captured.turn);
    if (const std::string held = captured.escaping.rest(); !held.empty()) append_to_app_log(held);
  }
  captured.read_fd.store(-1);
  ::close(read_fd);
}

// The console control handler of this platform: the line is written, then the store closed and
// the process ended by the signal (close_signal_store_at_termination_signals), as an unhandled
// console event would.
void install_console_event_thread() {
  close_signal_store_at_termination_signals([](int sig) { log_console_event(console_event_for_signal(sig)); });
}

}  // namespace

std::optional<std::filesystem::path> app_log_path() {
  auto local = platform::known_folder_path(platform::KnownFolder::LocalAppData);
  if (!local) return std::nullopt;
  return *local / std::string(build::app_identifier) / "logs" / std::string(app_log_file_name);
}

std::filesystem::path app_log_backup_path(const std::filesystem::path& log_path) {
  std::filesystem::path backup = log_path;
  backup += ".1";
  return backup;
}

std::optional<AppLog> open_app_log(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path folder = path.parent_path();
  // A fixed mode whatever the umask; the access list below then makes the folder private.
  if (platform::create_folders_with_mode(folder, 0755)) return std::nullopt;
  auto folder_link = platform::is_reparse_point(folder);
  if (!folder_link || *folder_link || !restrict_folder_to_current_user(folder)) return std::nullopt;

  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return std::nullopt;  // never write through a planted link
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > app_log_size_limit)
      std::filesystem::rename(path, app_log_backup_path(path), ec);  // a failure leaves the big log
  }
  // Above the standard descriptors: in a process started without standard error the log would
  // otherwise become it, and what the process and its children write there would reach the file
  // as it stands (and the children not at all, the file closing at their start).
  int fd = platform::open_with_mode(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) fd = move_above_stdio(fd);
  if (fd < 0) return std::nullopt;
  AppLog log{path, platform::FileHandle(fd), 0};
  if (::fstat(fd, &info) == 0) log.written = static_cast<std::uint64_t>(info.st_size);
  return log;
}

namespace {
// Opens the log once since the last close (the caller holds the slot's lock).
void open_once_since_the_close(LogSlot& s) {
  if (s.opened) return;
  s.opened = true;
  if (auto path = app_log_path()) s.log = open_app_log(*path);
}
}  // namespace

bool app_log_is_open() {
  LogSlot& s = slot();
  std::lock_guard lock(s.mutex);
  open_once_since_the_close(s);
  return s.log.has_value();
}

void close_app_log() {
  LogSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.log.reset();
  s.opened = false;
}

namespace {
void append_locked(LogSlot& s, std::string_view bytes) {
  open_once_since_the_close(s);
  if (!s.log) return;
  write_whole(s.log->file.get(), bytes);
  // Counted even when the write failed, so a failing log is rotated and reopened in time.
  s.log->written += bytes.size();
  if (s.log->written > app_log_size_limit) {
    std::filesystem::path path = s.log->path;
    s.log.reset();
    s.log = open_app_log(path);
  }
}
}  // namespace

void append_to_app_log(std::string_view bytes) {
  LogSlot& s = slot();
  // Opened and written under one hold of the lock: a close between the two would drop the line.
  std::lock_guard lock(s.mutex);
  append_locked(s, bytes);
}

bool drain_captured_output_within(std::chrono::milliseconds limit) {
  CapturedOutput& captured = captured_output();
  const int read_fd = captured.read_fd.load();
  if (read_fd < 0) return true;
  const auto deadline = platform::deadline_after(limit);
  auto left = [&] { return time_left_until(deadline); };
  LogSlot& s = slot();
  // A panic inside the log's own write: the log is in the middle of a change, and this thread would
  // wait on itself.
  if (s.mutex.held_by_this_thread()) return false;
  // The copy thread's turn: taken from it within the limit (it may be waiting on a log that a stuck
  // thread holds), or already this thread's when the copy thread itself is the one ending.
  std::unique_lock<HolderKnownMutex> turn;
  if (!captured.turn.held_by_this_thread()) {
    if (!captured.turn.try_lock_within(left())) return false;
    turn = std::unique_lock(captured.turn, std::adopt_lock);
  }
  char buffer[drain_block_bytes];
  // Writers (children among them) may go on writing: what came before the limit or the cap is taken.
  for (std::size_t copied = 0; copied < captured_output_cap_at_end;) {
    if (!s.mutex.try_lock_within(left())) return false;
    std::unique_lock log_lock(s.mutex, std::adopt_lock);
    const std::size_t before = bytes_waiting(read_fd);
    if (!copy_waiting_block(read_fd, buffer, true)) return true;
    copied += std::min(before, sizeof buffer);
  }
  return false;
}

std::string format_log_line(std::chrono::system_clock::time_point time, pid_t pid, std::string_view message) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::time_t t = seconds < 0 ? 0 : static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string line(stamp);
  line += " [pid ";
  line += std::to_string(pid);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

namespace {

// A name as a log line may hold it: each control character written as an escape, so a name cannot
// end the line and start one that reads as the program's.
std::string escaped_for_a_line(std::string_view text) { return platform::line_escaped(text); }

}  // namespace

// Every line is escaped here, whoever made it: a cause another program wrote or a name from outside
// can neither end the line and start one that reads as the program's, nor act on a terminal that
// shows the log (a C1 control as much as a C0 one), nor turn the direction of the words after it.
// A line whose maker escaped it already reads the same (its escapes hold no such character).
void log_line(std::string_view message) {
  append_to_app_log(format_log_line(platform::default_clock().now_system(), platform::current_process_id(),
                                    escaped_for_a_line(message)));
}

std::optional<std::string> refused_read_line(const platform::OsError& error, const std::filesystem::path& path) {
  if (error.code == platform::win_error::file_not_found || error.code == platform::win_error::path_not_found)
    return std::nullopt;
  static std::mutex mutex;
  static std::set<std::string> said;
  static bool more_said = false;
  const std::string named = escaped_for_a_line(platform::failure_naming(error, path));
  std::lock_guard lock(mutex);
  // Bounded: past this many files and causes, one line says that more are not said, and nothing
  // more is (a refusal said each time it is met would grow the log with every poll).
  constexpr std::size_t kept_at_most = 256;
  if (said.contains(named)) return std::nullopt;
  if (said.size() >= kept_at_most) {
    if (more_said) return std::nullopt;
    more_said = true;
    return "more files were not read and their defaults were taken; they are not said again in this process";
  }
  said.insert(named);
  return "a file was not read and its defaults were taken: " + named;
}

void log_refused_read(const platform::OsError& error, const std::filesystem::path& path) {
  if (auto line = refused_read_line(error, path)) log_line(*line);
}

platform::OsResult<std::optional<std::string>> read_own_file_if_there(const std::filesystem::path& path,
                                                                       std::size_t max_bytes, platform::Links links,
                                                                       platform::JudgedFile* judged) {
  platform::JudgedFile read_from;
  auto text = platform::read_file_capped(path, max_bytes, links,
                                         platform::Owners::account_or_root(platform::current_account_uid()), read_from);
  if (judged) *judged = read_from;
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code == platform::win_error::file_not_found ||
      text.error().code == platform::win_error::path_not_found)
    return std::optional<std::string>();
  return std::unexpected(text.error());
}

bool over_the_cap(const platform::OsError& refusal) { return refusal.code == platform::file_error::file_too_large; }

std::string over_the_cap_cause(std::size_t cap) {
  return "larger than the " + std::to_string(cap) + " bytes the store writes";
}

platform::OsResult<std::optional<std::string>> read_own_file_keeping_oversize_aside(const std::filesystem::path& path,
                                                                                     std::size_t max_bytes,
                                                                                     platform::Links links,
                                                                                     platform::JudgedFile* judged) {
  platform::JudgedFile read_from;
  auto text = read_own_file_if_there(path, max_bytes, links, &read_from);
  if (judged) *judged = read_from;
  if (text || !over_the_cap(text.error())) return text;
  if (!set_torn_file_aside_logged(path, read_from, over_the_cap_cause(max_bytes))) return text;
  return std::optional<std::string>();
}

std::filesystem::path torn_file_copy_path(const std::filesystem::path& path) {
  return platform::torn_file_copy_path(path);
}

namespace {

// The line a move of a torn file aside is said in: the copy it is kept as, or why it could not be.
std::expected<std::string, std::string> torn_file_aside_said(const std::filesystem::path& path, const std::string& why,
                                                             const platform::OsResult<std::filesystem::path>& copy) {
  if (!copy)
    return std::unexpected("a file did not read as what it holds (" + why + ") and could not be kept aside, so " +
                           "nothing is written over it: " +
                           escaped_for_a_line(platform::failure_naming(copy.error(), torn_file_copy_path(path))) +
                           " from " + escaped_for_a_line(path.string()));
  return "a file did not read as what it holds (" + why + "); it is kept as " + escaped_for_a_line(copy->string()) +
         " and starts anew: " + escaped_for_a_line(path.string());
}

}  // namespace

std::expected<std::string, std::string> set_torn_file_aside(const std::filesystem::path& path,
                                                            const platform::JudgedFile& judged, std::string_view cause) {
  // A parser's words may quote what it read: redacted, then bounded.
  const std::string why = escaped_for_a_line(cut_redacted(cause, 200, false));
  return torn_file_aside_said(path, why, platform::set_torn_file_aside(path, judged));
}

bool set_torn_file_aside_logged(const std::filesystem::path& path, const platform::JudgedFile& judged,
                                std::string_view cause) {
  auto said = set_torn_file_aside(path, judged, cause);
  log_line(said ? *said : said.error());
  return said.has_value();
}

std::string_view console_event_name(std::uint32_t event) {
  switch (event) {
    case 0: return "Ctrl+C";
    case 1: return "Ctrl+Break";
    case 2: return "close";
    case 5: return "sign-out";
    case 6: return "shutdown";
    default: return "other";
  }
}

void log_console_event(std::uint32_t event) {
  log_line("stopped by console event " + std::to_string(event) + " (" + std::string(console_event_name(event)) + ")");
}

std::uint32_t console_event_for_signal(int signal) {
  switch (signal) {
    case SIGINT: return 0;
    case SIGQUIT: return 1;
    case SIGHUP: return 2;
    case SIGTERM: return 6;
    default: return 3;
  }
}

void capture_stdio_to_app_log() {
  if (fd_is_valid(STDERR_FILENO)) return;  // output already goes somewhere
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  int read_fd = move_above_stdio(ends[0]);
  int write_fd = move_above_stdio(ends[1]);
  if (read_fd < 0 || write_fd < 0) {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
    return;
  }
  captured_output().read_fd.store(read_fd);
  try {
    platform::spawn_named_thread("app-log", [read_fd] { drain_pipe_to_app_log(read_fd); }).detach();
  } catch (const std::system_error&) {
    captured_output().read_fd.store(-1);
    ::close(read_fd);
    ::close(write_fd);
    return;
  }
  // dup2 leaves the new standard descriptors inheritable, so children write into the log too.
  if (!fd_is_valid(STDOUT_FILENO)) ::dup2(write_fd, STDOUT_FILENO);
  ::dup2(write_fd, STDERR_FILENO);
  ::close(write_fd);
}

void start_app_log() {
  if (!app_log_is_open()) return;
  capture_stdio_to_app_log();
  install_console_event_thread();
  long parent = -1;
  if (auto processes = platform::list_processes()) {
    // Found in the process list as /proc shows this process.
    pid_t self = platform::this_process_id_as_proc_shows_it();
    for (const auto& entry : *processes)
      if (entry.pid == self) parent = entry.parent_pid;
  }
  log_line("Quelby Host started (parent pid " + std::to_string(parent) + ")");
}

}  // namespace quelby::foundation
