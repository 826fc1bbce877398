#include "it-helper/realsys.hpp"
#include "platform/environment.hpp"
#include "platform/pause.hpp"
#include "it-helper/wide_int.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "it-helper/json.hpp"
#include "it-helper/schedule.hpp"
#include "it-helper/state.hpp"
#include "platform/boot_identity.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/tree_removal.hpp"
#include "platform/deadline.hpp"

namespace quelby::it_helper {

namespace fs = std::filesystem;

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool path_inside(std::string_view path, std::string_view folder) {
  auto p = path_components(path);
  auto f = path_components(folder);
  if (f.empty() || p.size() < f.size()) return false;
  // Both absolute or both relative.
  auto rooted = [](std::string_view s) { return !s.empty() && (s.front() == '/' || s.front() == '\\'); };
  if (rooted(path) != rooted(folder)) return false;
  return std::equal(f.begin(), f.end(), p.begin());
}

bool path_directly_in(std::string_view path, std::string_view folder) {
  return path_inside(path, folder) && path_components(path).size() == path_components(folder).size() + 1;
}

std::string build_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string out = "\"";
  out.append(program);
  out.push_back('"');
  for (const auto& arg : args) {
    out.push_back(' ');
    bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
        out.push_back('"');
      } else {
        out.append(backslashes, '\\');
        out.push_back(c);
      }
      backslashes = 0;
    }
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out.push_back('"');
  }
  return out;
}

namespace {

std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

EnvPairs merge_environment(const EnvPairs& pairs) {
  EnvPairs merged;
  for (const auto& [name, value] : pairs) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& p) { return fold(p.first) == fold(name); });
    if (same != merged.end()) same->second = value;
    else merged.emplace_back(name, value);
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return fold(a.first) < fold(b.first); });
  return merged;
}

namespace {

// Reads a pipe to its end: the first 1 MiB kept, the rest read and thrown away so the child never
// blocks on a full pipe.
std::string gather(int fd) {
  platform::FileHandle pipe(fd);
  std::string out;
  char buffer[8192];
  bool keeping = true;
  while (true) {
    std::size_t want = keeping ? std::min(sizeof buffer, max_stream_bytes - out.size()) : sizeof buffer;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (keeping) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() >= max_stream_bytes) keeping = false;
    }
  }
  return out;
}

std::future<std::string> start_reader(int fd) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  // A reader blocked by a program that keeps the pipe open is left behind; it owns its state.
  std::thread([promise, fd] { promise->set_value(gather(fd)); }).detach();
  return future;
}

std::string collect(std::future<std::string>& future) {
  constexpr auto collect_wait = std::chrono::seconds(2);
  if (future.wait_for(collect_wait) != std::future_status::ready) return {};
  return to_valid_utf8(future.get());
}

}  // namespace

ProcessOutput run_process_real(const std::string& program, const std::vector<std::string>& args,
                               const EnvPairs& environment, std::chrono::nanoseconds timeout) {
  ProcessOutput output;
  // The job holds everything the child starts, however it leaves the child's group or session: a
  // time-out ends it all, so a program the child started (an installer, say) does not go on after
  // the answer said it stopped; what the child leaves running when it ends by itself is ended then
  // too, and the job ends with this helper should it be ended first.
  platform::Job job(/*kill_on_close=*/true);
  platform::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.environment = merge_environment(environment);
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::pipe();
  options.job = &job;
  auto started = platform::start_process(options);
  if (!started) {
    output.not_started = true;
    return output;
  }
  platform::Process& child = *started;
  auto out_future = start_reader(child.take_stdout_pipe());
  auto err_future = start_reader(child.take_stderr_pipe());
  // Waits on the process's end itself, so the answer comes as soon as the tool has ended rather
  // than at the next look of a fixed period.
  const auto time_limit = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  auto status = child.wait_for(time_limit);
  if (status && *status) {
    output.exited = true;
    output.exit_code = static_cast<int32_t>(static_cast<uint32_t>((*status)->exit_code()));
    (void)job.terminate();
  } else if (status) {
    // Answered as timed out, never as ended: a child the kill could not end within its wait is let
    // go (the job's end at this helper's exit tries again), never waited for without a bound.
    constexpr auto killed_child_wait = std::chrono::seconds(5);
    (void)job.terminate();
    (void)child.kill();
    (void)child.wait_for(killed_child_wait);
    output.timed_out = true;
  } else {
    // Ended, though how could not be learnt: neither an exit nor a time-out, and what it left of
    // its job ends now, so that its output's readers finish. The wait's words go with the answer.
    output.end_unknown = status.error().text();
    (void)job.terminate();
  }
  output.stdout_text = collect(out_future);
  output.stderr_text = collect(err_future);
  return output;
}

// --- folder clean-up -------------------------------------------------------------------------

namespace {

constexpr int max_prune_depth = 64;
constexpr uint64_t retention_seconds = 2592000;
constexpr int64_t unix_epoch_ticks_offset = 11644473600;
constexpr uint64_t min_deletion_ticks = 116444736010000000ULL;

struct FolderEntry {
  std::string name;
  int64_t modified = 0;
  uint64_t size = 0;
  bool folder = false;
  bool link = false;
};

// A folder held open by descriptor so it cannot be swapped while work goes on below it.
struct Folder {
  platform::FileHandle fd;
  dev_t device = 0;
};

std::optional<Folder> open_real_folder_at(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Folder folder{platform::FileHandle(fd), 0};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  folder.device = st.st_dev;
  return folder;
}

// The root by path (only its last component must not be a link), then each name below it on the
// root's device.
std::optional<Folder> open_folder_chain(const std::string& root, const std::vector<std::string>& names) {
  auto current = open_real_folder_at(AT_FDCWD, root.c_str());
  if (!current) return std::nullopt;
  dev_t device = current->device;
  for (const auto& name : names) {
    auto next = open_real_folder_at(current->fd.get(), name.c_str());
    if (!next || next->device != device) return std::nullopt;
    current = std::move(next);
  }
  return current;
}

std::vector<FolderEntry> list_entries(int dirfd) {
  std::vector<FolderEntry> out;
  int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return out;
  }
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    // A name Windows could not hold (it has a path separator in it) is left alone.
    if (name == "." || name == ".." || name.find('\\') != std::string_view::npos) continue;
    struct stat st{};
    if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderEntry entry;
    entry.name = std::string(name);
    entry.modified = st.st_mtim.tv_sec;
    entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry.folder = S_ISDIR(st.st_mode);
    entry.link = S_ISLNK(st.st_mode);
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

// The choices of a clean-up on one device: links, what is neither a plain file nor a folder (a
// device, a FIFO or a socket: none is a file left behind, and whoever made it may be using it) and
// what lies on another device are passed over (and counted), a folder deeper than the clean-up walks is too, a read-only file stays (Windows
// refuses to delete it as well), and with `keep_recent` so does whatever changed since `cutoff`;
// what goes is counted, and what was to go but stayed counts as skipped. The walk itself is the
// project's one tree walk, which never enters a mount, bind mounts of the same disk included.
platform::TreePruning cleanup_pruning(dev_t device, bool keep_recent, int64_t cutoff, CleanupTally& tally) {
  platform::TreePruning pruning;
  pruning.choose = [=, &tally](const platform::TreeEntry& entry) {
    const struct stat& st = entry.about;
    const bool file_or_folder = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    if (!file_or_folder || st.st_dev != device || (S_ISDIR(st.st_mode) && entry.depth >= max_prune_depth)) {
      ++tally.skipped;
      return platform::PruneChoice::skip;
    }
    // A name Windows could not hold (it has a path separator in it) is left alone.
    if (std::string_view(entry.name).find('\\') != std::string_view::npos) return platform::PruneChoice::skip;
    if (keep_recent && st.st_mtim.tv_sec >= cutoff) return platform::PruneChoice::keep;
    if (!S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR)) return platform::PruneChoice::keep;
    return platform::PruneChoice::remove;
  };
  pruning.removed = [&tally](const platform::TreeEntry& entry) {
    if (S_ISDIR(entry.about.st_mode)) {
      ++tally.folders_removed;
      return;
    }
    ++tally.files_removed;
    if (S_ISREG(entry.about.st_mode)) tally.bytes_freed += static_cast<uint64_t>(entry.about.st_size);
  };
  pruning.not_removed = [&tally](const platform::TreeEntry&, int) { ++tally.skipped; };
  return pruning;
}

uint64_t read_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void clean_recycle_bin(const std::string& drive, const std::string& sid, uint64_t now, CleanupTally& tally) {
  auto chain = open_folder_chain(join_path(drive, "$Recycle.Bin"), {sid});
  if (!chain) return;
  int dirfd = chain->fd.get();
  for (const auto& entry : list_entries(dirfd)) {
    if (entry.name.size() < 2 || !entry.name.starts_with("$I") || entry.folder || entry.link) continue;
    std::string rest = entry.name.substr(2);
    {
      int fd = ::openat(dirfd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      platform::FileHandle index(fd);
      struct stat st{};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      unsigned char header[24];
      if (::read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) continue;
      uint64_t version = read_le64(header);
      uint64_t ticks = read_le64(header + 16);
      if ((version != 1 && version != 2) || ticks < min_deletion_ticks) continue;
      int64_t deleted = static_cast<int64_t>(ticks / 10000000) - unix_epoch_ticks_offset;
      if (!(static_cast<wide_int>(now) - deleted > static_cast<wide_int>(retention_seconds))) continue;
    }
    // The item goes whole before its index, so an index stays for as long as anything of its item
    // does; an item already gone leaves the index alone to go.
    const platform::TreePruning everything = cleanup_pruning(chain->device, false, 0, tally);
    const int item = platform::prune_entry_at(dirfd, "$R" + rest, everything);
    if (item != 0 && item != ENOENT) continue;
    (void)platform::prune_entry_at(dirfd, entry.name, everything);
  }
}

void clean_temp(const fs::path& profile, uint64_t now, CleanupTally& tally) {
  auto chain = open_folder_chain(profile.string(), {"AppData", "Local", "Temp"});
  if (!chain) return;
  int64_t cutoff = static_cast<int64_t>(now) - static_cast<int64_t>(retention_seconds);
  (void)platform::prune_folder(chain->fd.get(), cleanup_pruning(chain->device, true, cutoff, tally));
}

bool plausible_sid(std::string_view sid) {
  if (sid.size() < 6 || !sid.starts_with("S-1-5-")) return false;
  return std::all_of(sid.begin(), sid.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == 'S'; });
}

bool plausible_profile(std::string_view profile) {
  if (!profile.empty() && profile.front() == '/') return profile.size() >= 2;
  return profile.size() >= 4 && profile.substr(1, 2) == ":\\";
}

}  // namespace

int keep_only_descriptor(int keep) {
  // A forked child holds every descriptor of the helper, close-on-exec or not; as the user it may
  // hold none but the one it reports through.
  int moved = ::fcntl(keep, F_DUPFD_CLOEXEC, 4);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (moved < 0 || null_fd < 0) return -1;
  for (int std_fd = 0; std_fd < 3; ++std_fd) {
    if (::dup2(null_fd, std_fd) < 0) return -1;
  }
  if (::dup3(moved, 3, O_CLOEXEC) < 0) return -1;
  if (::close_range(4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  return 3;
}

CleanupTally clean_user_files_as(const platform::ConsoleUser& user, const std::string& drive, uint64_t now,
                                 std::chrono::steady_clock::duration limit) {
  CleanupTally tally;
  std::string sid = platform::sid_for_uid(user.uid);
  std::string profile = user.profile.string();
  if (!plausible_sid(sid) || !plausible_profile(profile)) {
    tally.user_outcome = 2;
    return tally;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    tally.user_outcome = 1;
    return tally;
  }
  // The work runs in a child that has become the user: the helper's own identity never changes,
  // so there is nothing to revert and no way to go on with the user's rights by mistake.
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    tally.user_outcome = 1;
    return tally;
  }
  if (pid == 0) {
    int out = keep_only_descriptor(report[1]);
    if (out < 0) ::_exit(3);
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0 || ::getuid() != user.uid || ::geteuid() != user.uid || ::getgid() != user.gid ||
        (user.uid != 0 && ::setuid(0) == 0)) {
      ::_exit(3);
    }
    // The user may not attach to this process or reach its descriptors while it works.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    CleanupTally work;
    clean_recycle_bin(drive, sid, now, work);
    clean_temp(profile, now, work);
    [[maybe_unused]] ssize_t n = ::write(out, &work, sizeof work);
    ::_exit(0);
  }
  ::close(report[1]);
  // Held by a pidfd, so that its end is sent to it and to no newcomer at its id, whoever reaps it
  // meanwhile. A reaper elsewhere (a handler's wait) may have come even before the pidfd was opened,
  // which then holds the newcomer: it is kept only if the id still names this child, unreaped, after.
  siginfo_t unreaped{};
#ifdef SYS_pidfd_open
  int held = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  int held = -1;
#endif
  if (held >= 0 && ::waitid(P_PID, static_cast<id_t>(pid), &unreaped, WEXITED | WNOHANG | WNOWAIT) != 0) {
    ::close(held);
    held = -1;
  }
  // The child runs as the user, who may stop it (SIGSTOP) or slow it down at will: the helper waits
  // for its report and its end only until the deadline, then ends it and answers failed.
  const auto deadline = platform::deadline_after(limit);
  auto remaining_ms = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
  };
  CleanupTally received;
  std::size_t got = 0;
  bool late = false;
  auto* bytes = reinterpret_cast<char*>(&received);
  while (got < sizeof received) {
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      break;
    }
    pollfd wait_for{report[0], POLLIN, 0};
    int ready = ::poll(&wait_for, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::read(report[0], bytes + got, sizeof received - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  int status = 0;
  bool ended = false;
  // A wait that fails otherwise than by a signal (the child was reaped elsewhere) leaves its id to
  // anyone: it is not killed by that id.
  bool unwaitable = false;
  while (!late) {
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      ended = true;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      unwaitable = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      break;
    }
    quelby::platform::pause_for(std::chrono::milliseconds(20));
  }
  // Not reaped yet, so its id is still this child's (see unwaitable); where no pidfd holds it, that
  // is asked again right before the kill (a reaper elsewhere may have come meanwhile), which leaves
  // only the gap between those two calls.
  if (!ended && !unwaitable) {
    if (held >= 0) {
#ifdef SYS_pidfd_send_signal
      (void)::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
#endif
    } else if (::waitid(P_PID, static_cast<id_t>(pid), &unreaped, WEXITED | WNOHANG | WNOWAIT) == 0) {
      ::kill(pid, SIGKILL);
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (held >= 0) ::close(held);
  if (late || !ended || got != sizeof received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    tally.user_outcome = 1;
    return tally;
  }
  received.user_outcome = 0;
  received.needs_permission = false;
  return received;
}

std::optional<uint64_t> clear_print_spool_in(const std::string& windows) {
  auto chain = open_folder_chain(windows, {"System32", "spool", "PRINTERS"});
  if (!chain) return std::nullopt;
  // Files only: a folder met here (one swapped in since the listing too) is left alone.
  CleanupTally spool;
  platform::TreePruning files = cleanup_pruning(chain->device, false, 0, spool);
  files.choose = [all = files.choose](const platform::TreeEntry& entry) {
    return S_ISDIR(entry.about.st_mode) ? platform::PruneChoice::skip : all(entry);
  };
  for (const auto& entry : list_entries(chain->fd.get())) {
    if (entry.folder || entry.link) continue;
    (void)platform::prune_entry_at(chain->fd.get(), entry.name, files);
  }
  return spool.files_removed;
}

// --- RealSystem -----------------------------------------------------------------------------

RealSystem::RealSystem(std::string state_dir, ConsoleUserProvider console)
    : state_dir_(std::move(state_dir)), console_(std::move(console)) {}

uint64_t RealSystem::now() const {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::optional<uint64_t> RealSystem::boot_time() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t uptime_ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  uint64_t t = now();
  return t - std::min(t, uptime_ms / 1000);
}

std::optional<std::string> RealSystem::boot_id() const { return platform::current_boot_id(); }

void RealSystem::sleep(std::chrono::nanoseconds duration) const { quelby::platform::pause_for(duration); }

LocalTime RealSystem::local_time() const {
  std::time_t t = std::time(nullptr);
  const std::tm tm = quelby::platform::local_time(t).value_or(std::tm{});
  return LocalTime{static_cast<uint16_t>(tm.tm_hour * 60 + tm.tm_min), static_cast<uint8_t>((tm.tm_wday + 6) % 7)};
}

ProcessOutput RealSystem::run_process(const std::string& program, const std::vector<std::string>& args,
                                      const EnvPairs& environment, std::chrono::nanoseconds timeout) const {
  return run_process_real(program, args, environment, timeout);
}

bool RealSystem::path_exists(const std::string& path) const {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only "nothing there" is absence; a look that failed otherwise (a loop of links, a way that
  // cannot be searched) may hide what is there, such as the mark that encryption was turned on.
  return errno != ENOENT && errno != ENOTDIR;
}

std::optional<std::string> RealSystem::read_text_file(const std::string& path) const {
  std::optional<std::string> bytes;
  if (path_inside(path, state_dir_)) {
    fs::path p(path);
    if (!p.has_parent_path() || !open_safe_folder(p.parent_path())) return std::nullopt;
    auto read = read_state_file(p, system_file_cap);
    if (!read || !*read) return std::nullopt;
    bytes = std::move(**read);
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::FileHandle handle(fd);
    auto read = read_capped_descriptor(fd, system_file_cap);
    if (read) {
      bytes = std::move(*read);
    } else if (read.error() == "state_file_too_large") {
      // Outside the state folder a longer file is cut at the cap.
      ::lseek(fd, 0, SEEK_SET);
      std::string cut(system_file_cap, '\0');
      std::size_t got = 0;
      while (got < cut.size()) {
        ssize_t n = ::read(fd, cut.data() + got, cut.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      cut.resize(got);
      bytes = std::move(cut);
    } else {
      return std::nullopt;
    }
  }
  if (!is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

bool RealSystem::remove_file(const std::string& path) const {
  if (!path_inside(path, state_dir_) || !path_exists(path)) return false;
  // Through the file's folder, opened once and found writable by root alone: by the name, a folder
  // of the state another account could write (or one swapped for a link) would have the removal
  // take what that account put there.
  return remove_state_file(path).has_value();
}

bool RealSystem::rename_file(const std::string& from, const std::string& to) const {
  if (!path_directly_in(from, state_dir_) || !path_directly_in(to, state_dir_)) return false;
  if (!open_safe_folder(state_dir_)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RealSystem::write_file(const std::string& path, const std::string& bytes) const {
  if (!path_inside(path, state_dir_)) return false;
  return write_state_file(path, bytes).has_value();
}

std::vector<std::string> RealSystem::list_folder(const std::string& path) const {
  std::vector<std::string> names;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  platform::FileHandle handle(fd);
  for (const auto& entry : list_entries(fd)) {
    if (is_valid_utf8(entry.name)) names.push_back(entry.name);
  }
  return names;
}

std::optional<uint32_t> RealSystem::console_user_id() const { return std::nullopt; }

CleanupTally RealSystem::clean_user_files(Platform, std::optional<uint32_t>) const {
  uint64_t t = now();
  std::string drive = system_drive(windows_folder());
  auto user = console_ ? console_() : std::nullopt;
  if (!user) {
    CleanupTally tally;
    tally.user_outcome = 2;
    return tally;
  }
  return clean_user_files_as(*user, drive, t);
}

std::optional<uint64_t> RealSystem::clear_print_spool() const { return clear_print_spool_in(windows_folder()); }

std::string RealSystem::windows_folder() const {
  return platform::known_folder_location(platform::KnownFolder::Windows).string();
}

std::string RealSystem::state_file_path(const std::string& name) const { return join_path(state_dir_, name); }

}  // namespace quelby::it_helper
