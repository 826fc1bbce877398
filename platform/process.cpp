#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace quelby::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long terminate() waits for killed processes to be gone before it returns.
constexpr auto kill_settle_limit = std::chrono::seconds(5);
constexpr auto member_poll_interval = std::chrono::milliseconds(10);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Fields of /proc/PID/stat after the command name, which may itself hold spaces and parentheses.
struct ProcStat {
  std::string comm;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// Read with plain calls: a process that ends meanwhile makes the read fail with ESRCH, which the
// stream library would turn into an exception.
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
  if (std::sscanf(rest, " %c %ld %ld", &stat.state, &parent, &group) != 3) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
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

EnvironmentList build_environment(const ProcessOptions& options) {
  if (options.environment) return *options.environment;
  EnvironmentList env = current_environment();
  std::erase_if(env, [&](const auto& entry) {
    auto named = [&](const std::string& name) { return name == entry.first; };
    return std::ranges::any_of(options.env_remove, named) ||
           std::ranges::any_of(options.env_set, [&](const auto& set) { return named(set.first); });
  });
  env.insert(env.end(), options.env_set.begin(), options.env_set.end());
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
                            : ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// What the child reports through the error pipe when it cannot run the program.
struct ChildFailure {
  int err;
};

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

// Runs in the child between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const char* working_dir,
                            const int (&stdio)[3], const std::vector<int>& inherited, int group_mode, pid_t group,
                            int min_free_fd, int report_fd) {
  auto fail = [&](int err) {
    ChildFailure failure{err};
    [[maybe_unused]] auto written = ::write(report_fd, &failure, sizeof(failure));
    ::_exit(127);
  };

  // Signal state is inherited from whichever thread started us; the program expects defaults.
  reset_signals(SIG_DFL);

  if (group_mode != 0 && ::setpgid(0, group_mode > 0 ? group : 0) != 0) fail(errno);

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

  if (working_dir != nullptr && ::chdir(working_dir) != 0) fail(errno);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

EnvironmentList current_environment() {
  EnvironmentList env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

// ---- start ----------------------------------------------------------------------------------

OsResult<Process> start_process(const ProcessOptions& options) {
  if (options.program.empty()) return std::unexpected(os_error_from_code(win_error::invalid_parameter));
  for (int fd : options.inherited_fds) {
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  }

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

  StdioEnds ends[3];
  auto release_ends = [&](bool keep_parent) {
    for (auto& end : ends) {
      if (end.child_owned) close_fd(end.child);
      if (!keep_parent) close_fd(end.parent);
    }
  };
  const StdioTarget* targets[3] = {&options.stdin_target, &options.stdout_target, &options.stderr_target};
  for (int i = 0; i < 3; ++i) {
    auto opened = open_stdio(*targets[i], i == 0);
    if (!opened) {
      release_ends(false);
      return std::unexpected(opened.error());
    }
    ends[i] = *opened;
  }
  int stdio[3] = {ends[0].child, ends[1].child, ends[2].child};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    release_ends(false);
    return std::unexpected(last_os_error());
  }

  // group_mode: 0 keep the parent's group, -1 lead a new group, 1 join `group`.
  int group_mode = 0;
  pid_t group = 0;
  if (options.job != nullptr) {
    if (!options.job->group_) {
      if (auto opened = options.job->open_group(); !opened) {
        ::close(report[0]);
        ::close(report[1]);
        release_ends(false);
        return std::unexpected(opened.error());
      }
    }
    group_mode = 1;
    group = *options.job->group_;
  } else if (options.new_process_group) {
    group_mode = -1;
  }

  int min_free_fd = std::max({3, report[0], report[1], stdio[0], stdio[1], stdio[2]}) + 1;
  for (int fd : options.inherited_fds) min_free_fd = std::max(min_free_fd, fd + 1);

  pid_t pid = ::fork();
  if (pid < 0) {
    auto error = last_os_error();
    ::close(report[0]);
    ::close(report[1]);
    release_ends(false);
    return std::unexpected(error);
  }
  if (pid == 0) {
    run_child(program.c_str(), argv.data(), envp.data(), working_dir.empty() ? nullptr : working_dir.c_str(), stdio,
              options.inherited_fds, group_mode, group, min_free_fd, report[1]);
  }

  ::close(report[1]);
  // Also set from this side, so that the group exists whichever process runs first.
  if (group_mode != 0) ::setpgid(pid, group_mode > 0 ? group : pid);

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(failure))) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    release_ends(false);
    return std::unexpected(os_error_from_errno(failure.err));
  }

  release_ends(true);
  Process process;
  process.pid_ = pid;
  process.pidfd_ = open_pidfd(pid);
  process.stdin_pipe_ = ends[0].parent;
  process.stdout_pipe_ = ends[1].parent;
  process.stderr_pipe_ = ends[2].parent;
  return process;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* search = std::getenv("PATH");
  std::string_view rest = search != nullptr ? search : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// ---- Process --------------------------------------------------------------------------------

Process::~Process() {
  if (pid_ > 0 && !status_) (void)try_wait();
  close_all();
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_pipe_(std::exchange(other.stdin_pipe_, -1)),
      stdout_pipe_(std::exchange(other.stdout_pipe_, -1)),
      stderr_pipe_(std::exchange(other.stderr_pipe_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) (void)try_wait();
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_pipe_ = std::exchange(other.stdin_pipe_, -1);
    stdout_pipe_ = std::exchange(other.stdout_pipe_, -1);
    stderr_pipe_ = std::exchange(other.stderr_pipe_, -1);
  }
  return *this;
}

void Process::close_all() {
  close_fd(pidfd_);
  close_fd(stdin_pipe_);
  close_fd(stdout_pipe_);
  close_fd(stderr_pipe_);
}

OsResult<std::optional<ExitStatus>> Process::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return std::unexpected(last_os_error());
  if (done == 0) return std::optional<ExitStatus>();
  status_ = status_from_wait(raw);
  close_fd(pidfd_);
  return status_;
}

OsResult<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready < 0 && errno != EINTR) return std::unexpected(last_os_error());
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(member_poll_interval)));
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
  if (status_) return {};
  if (pid_ <= 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
#ifdef SYS_pidfd_send_signal
  // Through the pidfd the signal cannot reach a stranger that reused the pid.
  if (pidfd_ >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0) return {};
    if (errno == ESRCH) return {};
    if (errno != ENOSYS) return std::unexpected(last_os_error());
  }
#endif
  if (::kill(pid_, signal) != 0 && errno != ESRCH) return std::unexpected(last_os_error());
  return {};
}

void Process::close_stdin() { close_fd(stdin_pipe_); }

OsResult<std::string> Process::read_stdout_to_end() {
  if (stdout_pipe_ < 0) return std::unexpected(os_error_from_code(win_error::invalid_handle));
  std::string all;
  char chunk[8192];
  for (;;) {
    ssize_t got = ::read(stdout_pipe_, chunk, sizeof(chunk));
    if (got == 0) return all;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    all.append(chunk, static_cast<size_t>(got));
  }
}

// ---- Job ------------------------------------------------------------------------------------

namespace {

// The leader's parent, for the death handler below (set in the leader only).
pid_t leader_parent = 0;

// The signal the leader of a kill-on-close job gets when the thread that started it ends: a
// realtime one, so that no signal a caller sends to the job's processes means it.
int parent_death_signal() { return SIGRTMIN + 3; }

// A kill-on-close job ends with the process that holds it, however that process ends (even
// killed outright), as a job ends when the system closes its last handle.
void end_group_with_parent(int) {
  if (::getppid() == leader_parent) return;  // only the starting thread ended, not the process
  ::kill(-::getpgrp(), SIGKILL);
  ::_exit(0);
}

// The idle leader of a job's group: it holds the group's id and nothing else (no descriptor of
// ours, no signal but SIGKILL ends it) until the job lets the group go.
[[noreturn]] void run_group_leader(pid_t parent, bool kill_on_close) {
  reset_signals(SIG_IGN);
  leader_parent = parent;
  if (kill_on_close) {
    struct sigaction action {};
    action.sa_handler = end_group_with_parent;
    ::sigaction(parent_death_signal(), &action, nullptr);
    ::prctl(PR_SET_PDEATHSIG, parent_death_signal());
    if (::getppid() != parent) end_group_with_parent(0);
  } else {
    // Ends with the thread that started it, so a job of a process that died leaves nothing behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  }
  if (::getppid() != parent) ::_exit(0);
  if (::close_range(0, ~0U, 0) != 0) {
    for (int fd = 0; fd < 65536; ++fd) ::close(fd);
  }
  for (;;) ::pause();
}

void reap(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

OsStatus Job::open_group() {
  pid_t parent = ::getpid();
  pid_t leader = ::fork();
  if (leader < 0) return std::unexpected(last_os_error());
  if (leader == 0) {
    ::setpgid(0, 0);
    run_group_leader(parent, kill_on_close_);
  }
  // Also from this side, so the group exists before anyone is asked to join it.
  if (::setpgid(leader, leader) != 0 && errno != EACCES) {
    auto error = last_os_error();
    ::kill(leader, SIGKILL);
    reap(leader);
    return std::unexpected(error);
  }
  group_ = leader;
  return {};
}

void Job::close_group() {
  if (!group_) return;
  // The leader is our own unreaped child, so its pid cannot name anyone else.
  ::kill(*group_, SIGKILL);
  reap(*group_);
  group_.reset();
}

Job::~Job() {
  if (kill_on_close_ && group_) (void)terminate();
  close_group();
}

Job::Job(Job&& other) noexcept
    : group_(std::exchange(other.group_, std::nullopt)), kill_on_close_(other.kill_on_close_) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    if (kill_on_close_ && group_) (void)terminate();
    close_group();
    group_ = std::exchange(other.group_, std::nullopt);
    kill_on_close_ = other.kill_on_close_;
  }
  return *this;
}

std::vector<pid_t> Job::members() const {
  std::vector<pid_t> pids;
  if (!group_) return pids;
  for_each_process([&](pid_t pid) {
    if (pid == *group_) return;
    auto stat = read_proc_stat(pid);
    if (stat && stat->group == *group_ && stat->state != 'Z' && stat->state != 'X') pids.push_back(pid);
  });
  return pids;
}

OsStatus Job::signal_all(int signal) {
  // Without its leader the job owns no group any more, and the id may be someone else's.
  if (!group_) return {};
  if (::kill(-*group_, signal) != 0 && errno != ESRCH) return std::unexpected(last_os_error());
  return {};
}

OsStatus Job::terminate() {
  if (auto sent = signal_all(SIGKILL); !sent) return sent;
  // Killing is asynchronous; return once the processes are really gone.
  auto deadline = Clock::now() + kill_settle_limit;
  while (!members().empty() && Clock::now() < deadline) std::this_thread::sleep_for(member_poll_interval);
  // A process that outlived the wait keeps the group's id itself; once it is gone the id is free.
  if (members().empty()) close_group();
  return {};
}

OsStatus Job::end(std::chrono::milliseconds grace) {
  if (auto sent = signal_all(SIGTERM); !sent) return sent;
  auto deadline = Clock::now() + grace;
  while (!members().empty() && Clock::now() < deadline) std::this_thread::sleep_for(member_poll_interval);
  return terminate();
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
    std::error_code link_ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", link_ec);
    if (!link_ec) {
      std::string name = exe.filename().string();
      constexpr std::string_view deleted = " (deleted)";
      if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
      if (!name.empty()) entry.exe_name = name;
    }
    entries.push_back(std::move(entry));
  });
  return entries;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = read_proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

pid_t current_process_id() { return ::getpid(); }

OsStatus start_detached_process(const ProcessOptions& options) {
  // "setsid -f" forks once more and returns at once, so the program runs in a session of its own
  // and is re-parented away from the caller; the launcher itself is reaped here.
  static const char* const setsid_program = "/usr/bin/setsid";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options.program, ec)) return std::unexpected(os_error_from_code(2));
  ProcessOptions launcher = options;
  launcher.program = setsid_program;
  launcher.argv0.reset();
  launcher.args = {"-f", options.program.string()};
  launcher.args.insert(launcher.args.end(), options.args.begin(), options.args.end());
  launcher.job = nullptr;
  launcher.new_process_group = false;
  auto started = start_process(launcher);
  if (!started) return std::unexpected(started.error());
  auto ended = started->wait();
  if (!ended) return std::unexpected(ended.error());
  if (!ended->success()) return std::unexpected(os_error_from_code(2));
  return {};
}

}  // namespace quelby::platform
