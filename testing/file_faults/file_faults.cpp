#include "testing/file_faults/file_faults.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>
#include <thread>

#include "testing/kill_at_rename/kill_at_rename.hpp"

namespace quelby::testing {
namespace {

constexpr std::size_t max_text = 512;

// Read by every intercepted call on any thread, so the arming itself is lock-free: `generation`
// goes odd while the fields change, and a step that sees it move passes through.
struct Armed {
  std::atomic<bool> on{false};
  std::atomic<int> nth{0};
  std::atomic<int> error{ENOSPC};
  std::atomic<bool> sticky{false};
  // The steps are the reads of matching files instead of the changes.
  std::atomic<bool> reads{false};
  // The steps are the removals of matching names instead of the changes.
  std::atomic<bool> removals{false};
  // With removals, the renames of matching names too.
  std::atomic<bool> held_open{false};
  // The steps are the changes of a file's mode or access list instead.
  std::atomic<bool> modes{false};
  // The steps are the looks at a name instead.
  std::atomic<bool> looks{false};
  // The steps are the reads of a folder's entries instead.
  std::atomic<bool> listings{false};
  // The steps are the opens of a folder and the locks taken instead.
  std::atomic<bool> locks{false};
  // Only this thread's steps count; 0 for every thread's.
  std::atomic<pid_t> only_thread{0};
  // The Nth step waits for the process's end instead of failing.
  std::atomic<bool> hold{false};
  // The one kind of step that counts (a FileStepKind), or -1 for every kind of the class.
  std::atomic<int> only_kind{-1};
  std::atomic<int> seen{0};
  char text[max_text] = {};
  std::atomic<int> log_fd{-1};
  // A preloaded copy appends each step it failed here, for the test that armed the child.
  std::atomic<int> fired_fd{-1};
  std::mutex steps_mutex;
  std::vector<FileStep> steps;
};

Armed& armed() {
  static Armed state;
  return state;
}

// The failed steps, counted where a forked child's count reaches its parent: the test that armed
// the process before forking the work checks that it fired.
std::atomic<int>& fired_count() {
  static std::atomic<int>* shared = [] {
    void* page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    static std::atomic<int> private_count{0};
    return page == MAP_FAILED ? &private_count : new (page) std::atomic<int>(0);
  }();
  return *shared;
}

// Calls made from inside the hook itself (the step list growing, say) are never steps.
thread_local bool inside_hook = false;

int errno_from_text(const char* text) {
  if (std::strcmp(text, "ENOSPC") == 0) return ENOSPC;
  if (std::strcmp(text, "EIO") == 0) return EIO;
  if (std::strcmp(text, "EDQUOT") == 0) return EDQUOT;
  if (std::strcmp(text, "EROFS") == 0) return EROFS;
  if (std::strcmp(text, "EACCES") == 0) return EACCES;
  char* rest = nullptr;
  long value = std::strtol(text, &rest, 10);
  return rest != text && *rest == '\0' && value > 0 ? static_cast<int>(value) : ENOSPC;
}

void set_text(const std::string& text) {
  std::size_t n = std::min(text.size(), max_text - 1);
  std::memcpy(armed().text, text.data(), n);
  armed().text[n] = '\0';
}

// The kind a step log or an arming names ("sync"), as a FileStepKind; -1 for none.
int kind_from_name(const std::string& name) {
  for (FileStepKind kind : {FileStepKind::open, FileStepKind::write, FileStepKind::sync, FileStepKind::rename,
                            FileStepKind::mkdir, FileStepKind::read, FileStepKind::remove, FileStepKind::mode,
                            FileStepKind::look, FileStepKind::list, FileStepKind::lock})
    if (name == file_step_kind_name(kind)) return static_cast<int>(kind);
  return -1;
}

// A preloaded copy takes its arming from the environment once.
void arm_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char* log = std::getenv(file_step_log_env); log != nullptr && *log != '\0') {
      int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      armed().log_fd = fd;
      ::unsetenv(file_step_log_env);
    }
    const char* value = std::getenv(fail_file_step_env);
    if (value == nullptr) return;
    std::string spec = value;
    auto first = spec.find(':');
    if (first == std::string::npos) return;
    auto second = spec.find(':', first + 1);
    if (second == std::string::npos) return;
    char* rest = nullptr;
    std::string nth_text = spec.substr(0, first);
    long nth = std::strtol(nth_text.c_str(), &rest, 10);
    if (rest == nth_text.c_str() || *rest != '\0' || nth < 0) return;
    std::string error_text = spec.substr(first + 1, second - first - 1);
    std::string text = spec.substr(second + 1);
    if (text.rfind("fired=", 0) == 0) {
      const auto end = text.find(':');
      if (end == std::string::npos) return;
      const std::string fired_log = text.substr(6, end - 6);
      armed().fired_fd = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, fired_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      text = text.substr(end + 1);
    }
    bool sticky = false;
    if (text.rfind("sticky:", 0) == 0) {
      sticky = true;
      text = text.substr(7);
    }
    bool hold = false;
    if (text.rfind("hold:", 0) == 0) {
      hold = true;
      text = text.substr(5);
    }
    bool reads = false;
    if (text.rfind("reads:", 0) == 0) {
      reads = true;
      text = text.substr(6);
    }
    bool removals = false;
    if (text.rfind("removals:", 0) == 0) {
      removals = true;
      text = text.substr(9);
    }
    bool held_open = false;
    if (removals && text.rfind("held:", 0) == 0) {
      held_open = true;
      text = text.substr(5);
    }
    bool modes = false;
    if (!reads && !removals && text.rfind("modes:", 0) == 0) {
      modes = true;
      text = text.substr(6);
    }
    bool looks = false;
    if (!reads && !removals && !modes && text.rfind("looks:", 0) == 0) {
      looks = true;
      text = text.substr(6);
    }
    bool listings = false;
    if (!reads && !removals && !modes && !looks && text.rfind("listings:", 0) == 0) {
      listings = true;
      text = text.substr(9);
    }
    bool locks = false;
    if (!reads && !removals && !modes && !looks && !listings && text.rfind("locks:", 0) == 0) {
      locks = true;
      text = text.substr(6);
    }
    int only_kind = -1;
    if (text.rfind("only-", 0) == 0) {
      const auto colon = text.find(':');
      if (colon == std::string::npos) return;
      only_kind = kind_from_name(text.substr(5, colon - 5));
      if (only_kind < 0) return;
      text = text.substr(colon + 1);
    }
    set_text(text);
    // The arming is this process's alone: programs it starts begin unarmed.
    ::unsetenv(fail_file_step_env);
    armed().nth = static_cast<int>(nth);
    armed().error = errno_from_text(error_text.c_str());
    armed().sticky = sticky;
    armed().reads = reads;
    armed().removals = removals;
    armed().held_open = held_open;
    armed().modes = modes;
    armed().looks = looks;
    armed().listings = listings;
    armed().locks = locks;
    armed().hold = hold;
    armed().only_kind = only_kind;
    armed().on = true;
  });
}

// Armed while the process is still one thread, before anything it runs makes a file step.
__attribute__((constructor)) void arm_at_load() { arm_from_environment(); }

std::string fd_path(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

std::string at_path(int dir, const char* name) {
  if (name == nullptr) return {};
  if (dir == AT_FDCWD || name[0] == '/') return name;
  std::string folder = fd_path(dir);
  return folder.empty() ? std::string(name) : folder + "/" + name;
}

void log_step(FileStepKind kind, const std::string& path) {
  Armed& state = armed();
  {
    std::lock_guard lock(state.steps_mutex);
    state.steps.push_back({kind, path});
  }
  int fd = state.log_fd.load();
  if (fd >= 0) {
    std::string line = std::string(file_step_kind_name(kind)) + " " + path + "\n";
    ::syscall(SYS_write, fd, line.data(), line.size());
  }
}

// Whether the path holds one of the "|"-separated alternatives of the armed text; one that ends
// in "$" must end the path.
bool path_matches(const char* text, const std::string& path) {
  std::string_view rest(text);
  for (;;) {
    auto bar = rest.find('|');
    std::string_view one = rest.substr(0, bar);
    if (one.ends_with('$')) {
      if (std::string_view(path).ends_with(one.substr(0, one.size() - 1))) return true;
    } else if (path.find(one) != std::string::npos) {
      return true;
    }
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

// What the armed fault's Nth step runs before it goes on (FileFault::at_step); none for a fault
// that fails its step.
std::mutex step_hook_mutex;
std::shared_ptr<const std::function<void()>> armed_step_hook;

std::shared_ptr<const std::function<void()>> step_hook() {
  std::lock_guard lock(step_hook_mutex);
  return armed_step_hook;
}

// A name a caller handed over, or an empty one for none.
[[gnu::noinline]] std::string name_or_empty(const char* name) { return name != nullptr ? name : ""; }

// True when this step is to fail (errno set); counts every matching step.
bool step_fails(FileStepKind kind, const std::string& first, const std::string& second = {}) {
  if (inside_hook) return false;
  Armed& state = armed();
  if (!state.on.load(std::memory_order_acquire)) return false;
  // Each arming takes one class of steps: the changes, the reads, the removals (with the renames
  // of a name held open) or the access changes.
  const bool removal = kind == FileStepKind::remove || (kind == FileStepKind::rename && state.held_open.load());
  if ((kind == FileStepKind::read) != state.reads.load() || removal != state.removals.load() ||
      (kind == FileStepKind::mode) != state.modes.load() || (kind == FileStepKind::look) != state.looks.load() ||
      (kind == FileStepKind::list) != state.listings.load() || (kind == FileStepKind::lock) != state.locks.load())
    return false;
  if (const int only = state.only_kind.load(); only >= 0 && static_cast<int>(kind) != only) return false;
  if (!path_matches(state.text, first) && (second.empty() || !path_matches(state.text, second))) return false;
  if (const pid_t only = state.only_thread.load(); only != 0 && only != static_cast<pid_t>(::syscall(SYS_gettid)))
    return false;
  inside_hook = true;
  log_step(kind, second.empty() ? first : first + " -> " + second);
  inside_hook = false;
  int number = state.seen.fetch_add(1) + 1;
  int nth = state.nth.load();
  if (nth <= 0 || number < nth || (number > nth && !state.sticky.load())) return false;
  fired_count().fetch_add(1);
  if (const int fd = state.fired_fd.load(); fd >= 0) {
    const std::string line =
        std::string(file_step_kind_name(kind)) + " " + (second.empty() ? first : first + " -> " + second) + "\n";
    ::syscall(SYS_write, fd, line.data(), line.size());
  }
  if (state.hold.load()) {
    for (;;) ::pause();
  }
  if (const auto hook = step_hook()) {
    inside_hook = true;
    (*hook)();
    inside_hook = false;
    return false;
  }
  errno = state.error.load();
  return true;
}

bool path_step_fails(FileStepKind kind, const char* path) {
  arm_from_environment();
  if (!armed().on.load(std::memory_order_acquire) || inside_hook) return false;
  return step_fails(kind, path == nullptr ? std::string() : std::string(path));
}

bool fd_step_fails(FileStepKind kind, int fd) {
  arm_from_environment();
  if (!armed().on.load(std::memory_order_acquire) || inside_hook) return false;
  std::string path = fd_path(fd);
  if (path.empty()) return false;
  return step_fails(kind, path);
}

// A read is looked at only while reads are armed: every other read of the process passes untouched.
bool read_step_fails(int fd) {
  arm_from_environment();
  Armed& state = armed();
  if (!state.on.load(std::memory_order_acquire) || !state.reads.load() || inside_hook) return false;
  std::string path = fd_path(fd);
  if (path.empty()) return false;
  return step_fails(FileStepKind::read, path);
}

// A removal is looked at only while removals are armed, like a read.
bool removal_step_fails(const std::string& path) {
  arm_from_environment();
  Armed& state = armed();
  if (!state.on.load(std::memory_order_acquire) || !state.removals.load() || inside_hook) return false;
  return step_fails(FileStepKind::remove, path);
}

// An access change is looked at only while access changes are armed, like a read.
bool mode_step_fails(int fd, const char* path) {
  arm_from_environment();
  Armed& state = armed();
  if (!state.on.load(std::memory_order_acquire) || !state.modes.load() || inside_hook) return false;
  std::string named = path != nullptr ? std::string(path) : fd_path(fd);
  if (named.empty()) return false;
  return step_fails(FileStepKind::mode, named);
}

// A look is looked at only while looks are armed, like a read: every other stat of the process (the
// C library's, the test framework's) passes untouched.
bool look_step_fails(int dir, const char* path) {
  arm_from_environment();
  Armed& state = armed();
  // An empty name with a descriptor is a look at the open file, as fstat is.
  if (!state.on.load(std::memory_order_acquire) || !state.looks.load() || inside_hook || path == nullptr ||
      path[0] == '\0')
    return false;
  return step_fails(FileStepKind::look, at_path(dir, path));
}

// A folder's open for reading, or a lock taken, is looked at only while locks are armed, like a read.
bool lock_step_fails(const std::string& path) {
  arm_from_environment();
  Armed& state = armed();
  if (!state.on.load(std::memory_order_acquire) || !state.locks.load() || inside_hook || path.empty()) return false;
  return step_fails(FileStepKind::lock, path);
}

// A read of a folder's entries is looked at only while listings are armed, like a read of a file.
bool listing_step_fails(DIR* folder) {
  arm_from_environment();
  Armed& state = armed();
  if (!state.on.load(std::memory_order_acquire) || !state.listings.load() || inside_hook || folder == nullptr)
    return false;
  std::string path = fd_path(::dirfd(folder));
  if (path.empty()) return false;
  return step_fails(FileStepKind::list, path);
}

template <typename Call>
int inside_the_step(Call call) {
  const bool was = inside_hook;
  inside_hook = true;
  const int rc = call();
  const int err = errno;
  inside_hook = was;
  errno = err;
  return rc;
}

// The access-list library's own entry behind ours; none where the program does not load it.
template <typename Function>
Function next_entry(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool opens_for_change(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

mode_t mode_argument(int flags, va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(args, int));
  return 0;
}

int open_at(int dir, const char* path, int flags, mode_t mode) {
  if (opens_for_change(flags)) {
    arm_from_environment();
    if (armed().on.load(std::memory_order_acquire) && !inside_hook &&
        step_fails(FileStepKind::open, at_path(dir, path)))
      return -1;
  } else if ((flags & O_DIRECTORY) != 0 && lock_step_fails(at_path(dir, path))) {
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

const char* file_step_kind_name(FileStepKind kind) {
  switch (kind) {
    case FileStepKind::open: return "open";
    case FileStepKind::write: return "write";
    case FileStepKind::sync: return "sync";
    case FileStepKind::rename: return "rename";
    case FileStepKind::mkdir: return "mkdir";
    case FileStepKind::read: return "read";
    case FileStepKind::remove: return "remove";
    case FileStepKind::mode: return "mode";
    case FileStepKind::look: return "look";
    case FileStepKind::list: return "list";
    case FileStepKind::lock: return "lock";
  }
  return "step";
}

void arm_file_fault(FileFault fault) {
  arm_from_environment();
  Armed& state = armed();
  state.on.store(false, std::memory_order_release);
  {
    std::lock_guard lock(state.steps_mutex);
    state.steps.clear();
  }
  set_text(fault.text);
  state.nth = fault.nth;
  state.error = fault.error;
  state.sticky = fault.sticky;
  state.reads = fault.reads;
  state.removals = fault.removals;
  state.held_open = fault.removals && fault.held_open;
  state.modes = fault.modes && !fault.reads && !fault.removals;
  state.looks = fault.looks && !fault.reads && !fault.removals && !fault.modes;
  state.listings = fault.listings && !fault.reads && !fault.removals && !fault.modes && !fault.looks;
  state.locks = fault.locks && !fault.reads && !fault.removals && !fault.modes && !fault.looks && !fault.listings;
  state.only_thread = fault.this_thread_only ? static_cast<pid_t>(::syscall(SYS_gettid)) : 0;
  state.hold = fault.hold;
  {
    std::lock_guard lock(step_hook_mutex);
    armed_step_hook = fault.at_step ? std::make_shared<const std::function<void()>>(fault.at_step) : nullptr;
  }
  state.only_kind = fault.kind ? static_cast<int>(*fault.kind) : -1;
  state.seen = 0;
  fired_count() = 0;
  state.on.store(true, std::memory_order_release);
}

void disarm_file_fault() { armed().on.store(false, std::memory_order_release); }

std::vector<FileStep> file_steps_seen() {
  std::lock_guard lock(armed().steps_mutex);
  return armed().steps;
}

int file_faults_fired() { return fired_count().load(); }

std::vector<FileStep> count_file_steps(const std::string& text, const std::function<void()>& work) {
  {
    arm_file_fault({.nth = 0, .text = text});
    work();
    disarm_file_fault();
  }
  return file_steps_seen();
}

std::vector<FileStep> count_own_file_steps(const std::string& text, const std::function<void()>& work) {
  {
    arm_file_fault({.nth = 0, .text = text, .this_thread_only = true});
    work();
    disarm_file_fault();
  }
  return file_steps_seen();
}

std::vector<FileStep> count_file_reads(const std::string& text, const std::function<void()>& work) {
  {
    arm_file_fault({.nth = 0, .text = text, .reads = true});
    work();
    disarm_file_fault();
  }
  return file_steps_seen();
}

std::vector<FileStep> count_file_removals(const std::string& text, const std::function<void()>& work) {
  {
    arm_file_fault({.nth = 0, .text = text, .removals = true});
    work();
    disarm_file_fault();
  }
  return file_steps_seen();
}

std::vector<FileStep> count_access_changes(const std::string& text, const std::function<void()>& work) {
  {
    arm_file_fault({.nth = 0, .text = text, .modes = true});
    work();
    disarm_file_fault();
  }
  return file_steps_seen();
}

std::vector<FileStep> count_file_looks(const std::string& text, const std::function<void()>& work) {
  {
    arm_file_fault({.nth = 0, .text = text, .looks = true});
    work();
    disarm_file_fault();
  }
  return file_steps_seen();
}

std::vector<FileStep> count_folder_listings(const std::string& text, const std::function<void()>& work) {
  {
    arm_file_fault({.nth = 0, .text = text, .listings = true});
    work();
    disarm_file_fault();
  }
  return file_steps_seen();
}

std::vector<std::string> temporaries_left(const std::string& folder) {
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name.find(".tmp-") != std::string::npos || name.find(".next-") != std::string::npos)
      left.push_back(it->path().string());
  }
  return left;
}

std::vector<std::string> temporaries_left_settled(const std::string& folder, std::chrono::milliseconds settle) {
  auto left = temporaries_left(folder);
  for (auto end = std::chrono::steady_clock::now() + settle; !left.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = temporaries_left(folder);
  }
  return left;
}

std::string describe(const FileStep& step) { return std::string(file_step_kind_name(step.kind)) + " " + step.path; }

std::vector<RemovalFault> each_removal_failed_or_killed(const std::vector<FileStep>& removals) {
  std::vector<RemovalFault> faults;
  for (std::size_t i = 0; i < removals.size(); ++i) {
    const int nth = static_cast<int>(i) + 1;
    for (bool kill : {false, true})
      faults.push_back({nth, kill,
                        std::string(kill ? "killed at" : "EIO at") + " removal " + std::to_string(nth) + ": " +
                            describe(removals[i])});
  }
  return faults;
}

int first_step_of_kind(const std::vector<FileStep>& steps, FileStepKind kind) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].kind == kind) return static_cast<int>(i) + 1;
  return 0;
}

std::string file_fault_environment(const FileFault& fault) {
  return std::string(fail_file_step_env) + "=" + std::to_string(fault.nth) + ":" + std::to_string(fault.error) + ":" +
         (fault.fired_log.empty() ? std::string() : "fired=" + fault.fired_log + ":") + (fault.sticky ? "sticky:" : "") +
         (fault.hold ? "hold:" : "") + (fault.reads ? "reads:" : "") + (fault.removals ? "removals:" : "") +
         (fault.removals && fault.held_open ? "held:" : "") +
         (fault.modes && !fault.reads && !fault.removals ? "modes:" : "") +
         (fault.looks && !fault.reads && !fault.removals && !fault.modes ? "looks:" : "") +
         (fault.listings && !fault.reads && !fault.removals && !fault.modes && !fault.looks ? "listings:" : "") +
         (fault.locks && !fault.reads && !fault.removals && !fault.modes && !fault.looks && !fault.listings ? "locks:"
                                                                                                           : "") +
         (fault.kind ? std::string("only-") + file_step_kind_name(*fault.kind) + ":" : std::string()) + fault.text;
}

std::vector<FileFault> filling_disk_faults(std::size_t steps, const std::string& text) {
  std::vector<FileFault> faults;
  for (std::size_t n = 1; n <= steps; ++n) {
    faults.push_back({.nth = static_cast<int>(n), .text = text, .error = ENOSPC, .sticky = true});
    if (n % 4 == 0) faults.push_back({.nth = static_cast<int>(n), .text = text, .error = EIO});
  }
  return faults;
}

std::vector<std::pair<std::string, std::string>> preload_environment(const std::string& preload) {
  return {{"LD_PRELOAD", preload}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

std::vector<std::pair<std::string, std::string>> preloaded_fault_environment(const std::string& preload,
                                                                             const FileFault& fault,
                                                                             const std::string& step_log) {
  const std::string armed = file_fault_environment(fault);
  const auto eq = armed.find('=');
  auto env = preload_environment(preload);
  env.emplace_back(armed.substr(0, eq), armed.substr(eq + 1));
  if (!step_log.empty()) env.emplace_back(file_step_log_env, step_log);
  return env;
}

FileFault filling_disk_fault(int nth, std::string text) {
  const bool io_error = nth % 4 == 0;
  return {.nth = nth, .text = std::move(text), .error = io_error ? EIO : ENOSPC, .sticky = !io_error};
}

std::string step_trace(const FileFault& fault, const std::vector<FileStep>& steps) {
  std::string trace = "step " + std::to_string(fault.nth) + " of " + std::to_string(steps.size()) + " (" +
                      (fault.error == EIO ? "EIO" : fault.error == ENOSPC ? "ENOSPC" : std::to_string(fault.error)) + ")";
  if (fault.nth >= 1 && static_cast<std::size_t>(fault.nth) <= steps.size()) trace += ": " + describe(steps[fault.nth - 1]);
  return trace;
}

std::vector<FileStep> read_file_step_log(const std::string& log_path) {
  std::vector<FileStep> steps;
  std::ifstream in(log_path);
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string kind = line.substr(0, space);
    FileStepKind k = kind == "open"     ? FileStepKind::open
                     : kind == "write"  ? FileStepKind::write
                     : kind == "sync"   ? FileStepKind::sync
                     : kind == "rename" ? FileStepKind::rename
                     : kind == "read"   ? FileStepKind::read
                     : kind == "remove" ? FileStepKind::remove
                     : kind == "mode"   ? FileStepKind::mode
                     : kind == "look"   ? FileStepKind::look
                     : kind == "list"   ? FileStepKind::list
                     : kind == "lock"   ? FileStepKind::lock
                                        : FileStepKind::mkdir;
    steps.push_back({k, line.substr(space + 1)});
  }
  return steps;
}

namespace {
std::atomic<unsigned> refused_rename_flags{0};
std::atomic<int> refused_rename_error{EINVAL};
}  // namespace

RenameFlagsRefused::RenameFlagsRefused(unsigned flags, int error) {
  refused_rename_error.store(error);
  refused_rename_flags.store(flags);
}

RenameFlagsRefused::~RenameFlagsRefused() { refused_rename_flags.store(0); }

bool rename_flags_refused(unsigned flags) {
  if ((flags & refused_rename_flags.load()) == 0) return false;
  errno = refused_rename_error.load();
  return true;
}

}  // namespace quelby::testing

// The C library's entries, replaced for the whole process; each makes the real call itself when
// the step is let through.
extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = quelby::testing::mode_argument(flags, args);
  va_end(args);
  return quelby::testing::open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = quelby::testing::mode_argument(flags, args);
  va_end(args);
  return quelby::testing::open_at(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = quelby::testing::mode_argument(flags, args);
  va_end(args);
  return quelby::testing::open_at(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = quelby::testing::mode_argument(flags, args);
  va_end(args);
  return quelby::testing::open_at(dir, path, flags, mode);
}

// The checked forms a fortified build calls when the flags are not known at compile time.
int __open_2(const char* path, int flags) { return quelby::testing::open_at(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return quelby::testing::open_at(AT_FDCWD, path, flags, 0); }
int __openat_2(int dir, const char* path, int flags) { return quelby::testing::open_at(dir, path, flags, 0); }
int __openat64_2(int dir, const char* path, int flags) { return quelby::testing::open_at(dir, path, flags, 0); }

int creat(const char* path, mode_t mode) {
  return quelby::testing::open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) {
  return quelby::testing::open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

ssize_t read(int fd, void* data, size_t size) {
  if (quelby::testing::read_step_fails(fd)) return -1;
  return ::syscall(SYS_read, fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  if (quelby::testing::read_step_fails(fd)) return -1;
  return ::syscall(SYS_pread64, fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
  if (quelby::testing::read_step_fails(fd)) return -1;
  return ::syscall(SYS_pread64, fd, data, size, offset);
}

ssize_t readv(int fd, const struct iovec* parts, int count) {
  if (quelby::testing::read_step_fails(fd)) return -1;
  return ::syscall(SYS_readv, fd, parts, count);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::write, fd)) return -1;
  return ::syscall(SYS_write, fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::write, fd)) return -1;
  return ::syscall(SYS_pwrite64, fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::write, fd)) return -1;
  return ::syscall(SYS_pwrite64, fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::write, fd)) return -1;
  return ::syscall(SYS_writev, fd, parts, count);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::write, out)) return -1;
  return ::syscall(SYS_sendfile, out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off_t* offset, size_t count) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::write, out)) return -1;
  return ::syscall(SYS_sendfile, out, in, offset, count);
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t count, unsigned flags) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::write, out)) return -1;
  return ::syscall(SYS_copy_file_range, in, in_offset, out, out_offset, count, flags);
}

int fsync(int fd) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::sync, fd)) return -1;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  if (quelby::testing::fd_step_fails(quelby::testing::FileStepKind::sync, fd)) return -1;
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

int fchmod(int fd, mode_t mode) {
  if (quelby::testing::mode_step_fails(fd, nullptr)) return -1;
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

int chmod(const char* path, mode_t mode) {
  if (quelby::testing::mode_step_fails(-1, path)) return -1;
  return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  if (quelby::testing::mode_step_fails(-1, quelby::testing::at_path(dir, path).c_str())) return -1;
  static const auto real = quelby::testing::next_entry<int (*)(int, const char*, mode_t, int)>("fchmodat");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return quelby::testing::inside_the_step([&] { return real(dir, path, mode, flags); });
}

int acl_set_fd(int fd, acl_t acl) {
  if (quelby::testing::mode_step_fails(fd, nullptr)) return -1;
  static const auto real = quelby::testing::next_entry<int (*)(int, acl_t)>("acl_set_fd");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  // What the library does inside (a flush of the list, a mode set beside it) is this one step.
  return quelby::testing::inside_the_step([&] { return real(fd, acl); });
}

int acl_set_file(const char* path, acl_type_t type, acl_t acl) {
  if (quelby::testing::mode_step_fails(-1, path)) return -1;
  static const auto real = quelby::testing::next_entry<int (*)(const char*, acl_type_t, acl_t)>("acl_set_file");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return quelby::testing::inside_the_step([&] { return real(path, type, acl); });
}

// The looks at a name. The kernel's own call answers the ones that pass: on this machine its record
// is the C library's struct stat.
int stat(const char* path, struct stat* buf) {
  if (quelby::testing::look_step_fails(AT_FDCWD, path)) return -1;
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buf, 0));
}

int stat64(const char* path, struct stat64* buf) {
  if (quelby::testing::look_step_fails(AT_FDCWD, path)) return -1;
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buf, 0));
}

int lstat(const char* path, struct stat* buf) {
  if (quelby::testing::look_step_fails(AT_FDCWD, path)) return -1;
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW));
}

int lstat64(const char* path, struct stat64* buf) {
  if (quelby::testing::look_step_fails(AT_FDCWD, path)) return -1;
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW));
}

int fstatat(int dir, const char* path, struct stat* buf, int flags) {
  if (quelby::testing::look_step_fails(dir, path)) return -1;
  return static_cast<int>(::syscall(SYS_newfstatat, dir, path, buf, flags));
}

int fstatat64(int dir, const char* path, struct stat64* buf, int flags) {
  if (quelby::testing::look_step_fails(dir, path)) return -1;
  return static_cast<int>(::syscall(SYS_newfstatat, dir, path, buf, flags));
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* buf) {
  if (quelby::testing::look_step_fails(dir, path)) return -1;
  return static_cast<int>(::syscall(SYS_statx, dir, path, flags, mask, buf));
}

// The reads of a folder's entries: the one that fails answers no entry with errno set, as a folder
// whose disk fails mid-listing does (the standard library's listings read their folder here).
struct dirent* readdir(DIR* folder) {
  if (quelby::testing::listing_step_fails(folder)) return nullptr;
  static const auto real = quelby::testing::next_entry<struct dirent* (*)(DIR*)>("readdir");
  return real(folder);
}

struct dirent64* readdir64(DIR* folder) {
  if (quelby::testing::listing_step_fails(folder)) return nullptr;
  static const auto real = quelby::testing::next_entry<struct dirent64* (*)(DIR*)>("readdir64");
  return real(folder);
}

int mkdir(const char* path, mode_t mode) {
  if (quelby::testing::path_step_fails(quelby::testing::FileStepKind::mkdir, path)) return -1;
  return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

int mkdirat(int dir, const char* path, mode_t mode) {
  if (quelby::testing::path_step_fails(quelby::testing::FileStepKind::mkdir,
                                       quelby::testing::at_path(dir, path).c_str()))
    return -1;
  return static_cast<int>(::syscall(SYS_mkdirat, dir, path, mode));
}

int flock(int fd, int operation) {
  if (quelby::testing::lock_step_fails(quelby::testing::fd_path(fd))) return -1;
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

// A record lock taken (fcntl's F_SETLK and its kin, of any lock but F_UNLCK) is a lock step, as a
// flock is; every other command goes through as it came, its argument passed on as the C library
// passes it.
static int fcntl_with_lock_steps(int fd, int cmd, void* arg) {
  const bool takes_a_lock = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
  if (takes_a_lock && arg != nullptr && static_cast<const struct flock*>(arg)->l_type != F_UNLCK &&
      quelby::testing::lock_step_fails(quelby::testing::fd_path(fd)))
    return -1;
  return static_cast<int>(::syscall(SYS_fcntl, fd, cmd, arg));
}

int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return fcntl_with_lock_steps(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return fcntl_with_lock_steps(fd, cmd, arg);
}

int unlink(const char* path) {
  quelby::testing::kill_if_armed_at_removal(path);
  if (quelby::testing::removal_step_fails(quelby::testing::at_path(AT_FDCWD, path))) return -1;
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int unlinkat(int dir, const char* path, int flags) {
  if (quelby::testing::kill_at_removal_armed())
    quelby::testing::kill_if_armed_at_removal(quelby::testing::at_path(dir, path).c_str());
  if (quelby::testing::removal_step_fails(quelby::testing::at_path(dir, path))) return -1;
  return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
}

int rmdir(const char* path) {
  quelby::testing::kill_if_armed_at_removal(path);
  if (quelby::testing::removal_step_fails(quelby::testing::at_path(AT_FDCWD, path))) return -1;
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

// The C library's remove takes a file's name first and a folder's when the name is one.
int remove(const char* path) {
  quelby::testing::kill_if_armed_at_removal(path);
  if (quelby::testing::removal_step_fails(quelby::testing::at_path(AT_FDCWD, path))) return -1;
  if (::syscall(SYS_unlinkat, AT_FDCWD, path, 0) == 0) return 0;
  if (errno != EISDIR) return -1;
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

int rename(const char* old_name, const char* new_name) {
  quelby::testing::kill_if_armed_at_rename(new_name);
  quelby::testing::arm_from_environment();
  if (quelby::testing::armed().on.load() &&
      quelby::testing::step_fails(quelby::testing::FileStepKind::rename, old_name ? old_name : "",
                                  new_name ? new_name : ""))
    return -1;
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, old_name, AT_FDCWD, new_name));
}

// A second name given to a file (a hard link) is a step of the rename kind: it fails as a rename
// on a full or failing disk does, the new name's folder growing by an entry.
int link(const char* old_name, const char* new_name) {
  quelby::testing::arm_from_environment();
  // The C library declares both names never null, so a look at them here would be dropped; one
  // that is null anyway is taken for an empty name, as a rename's is.
  if (quelby::testing::armed().on.load() &&
      quelby::testing::step_fails(quelby::testing::FileStepKind::rename, quelby::testing::name_or_empty(old_name),
                                  quelby::testing::name_or_empty(new_name)))
    return -1;
  return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, old_name, AT_FDCWD, new_name, 0));
}

int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  quelby::testing::kill_if_armed_at_rename(new_name);
  quelby::testing::arm_from_environment();
  if (quelby::testing::armed().on.load() &&
      quelby::testing::step_fails(quelby::testing::FileStepKind::rename, quelby::testing::at_path(old_dir, old_name),
                                  quelby::testing::at_path(new_dir, new_name)))
    return -1;
  return static_cast<int>(::syscall(SYS_renameat, old_dir, old_name, new_dir, new_name));
}

int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
  quelby::testing::kill_if_armed_at_rename(new_name);
  quelby::testing::arm_from_environment();
  if (quelby::testing::armed().on.load() &&
      quelby::testing::step_fails(quelby::testing::FileStepKind::rename, quelby::testing::at_path(old_dir, old_name),
                                  quelby::testing::at_path(new_dir, new_name)))
    return -1;
  if (quelby::testing::rename_flags_refused(flags)) return -1;
  return static_cast<int>(::syscall(SYS_renameat2, old_dir, old_name, new_dir, new_name, flags));
}

}  // extern "C"
