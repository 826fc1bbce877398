// The one way a test forks. A child forked while other threads of the process run holds a copy of
// every lock those threads held at that moment (the allocator's, the loader's, a static's guard, a
// mutex of our own), and nobody in the child ever lets one go: GCC 12's AddressSanitizer takes none
// of its allocator's locks across a fork at all. Such a child that goes on with the test's own code
// (allocates, opens a store, asks for a start) can wait for ever, and the test with it; whether it
// does depends on what the other threads were doing at that instant, so it shows only on a loaded
// machine. Whoever started those threads (the test, a listener of the code under test, a fixture's
// server, a pump) makes no difference, so the check is made at the fork, on the threads that run:
// a child that runs the test's code is forked only while the forking thread is the process's only
// one, and otherwise the test fails, naming the threads. A child that makes only system calls
// (async-signal-safe ones) until it execs or ends may be forked beside threads: the call says so.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <source_location>
#include <string>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/paused_fakes.hpp"
#include "testing/quiet_writes.hpp"
#include "testing/sanitizer/thread_sanitizer.hpp"

namespace quelby::testing {

// What a forked child does until it ends.
enum class ChildRuns {
  // The test's own code: it allocates, takes locks, calls the project's code or the C++ library.
  // Forked only while no other thread of the process runs.
  test_code,
  // The test's own code, forked beside threads no held child can be forked before: fakes a fixture
  // serves before the test body, which the child's work reaches and whose records the test reads
  // after it (a kill walk's rounds, each on what the rounds before it left), or the code under
  // test's own thread when how that code copes with a fork is what the test is about. Forked once every other thread is asleep in the
  // kernel, where it holds no allocator's lock; the test fails when one never is. A sleeping thread
  // can still wake, or sleep holding a lock of its own, so every other child is forked before the
  // threads start (HeldChild) or makes system calls alone.
  test_code_beside_idle_threads,
  // The test's own code, beside fakes a fixture serves before the test body (testing/paused_fakes.hpp):
  // every registered fake is paused (its threads joined, its sockets and records kept), the child is
  // forked only while no other thread runs, as for test_code, and the fakes resume in the parent
  // alone, where they serve what the child sends them and record it for the test to read.
  test_code_with_fakes_paused,
  // Only async-signal-safe calls (close, dup2, read, write, setuid, exec, _exit ...) until it execs
  // or ends: it takes no lock another thread could hold, so it may be forked beside them.
  system_calls,
};

// The flag the kernel sets on a task once it is ending: it runs no code of the process any more, and
// a thread joined a moment ago may still be listed with it.
inline constexpr unsigned long task_exiting = 0x4;

// A thread of this process as /proc shows it: its id and start (together they name it, as an id
// comes round), its name and whether it is asleep in the kernel.
struct ProcessThread {
  long id = 0;
  unsigned long long started = 0;
  std::string name;
  bool asleep = false;
  bool operator==(const ProcessThread& other) const { return id == other.id && started == other.started; }
};

// The threads of this process other than the calling one that may still run its code. A thread
// that is ending, or ended, holds nothing and is left out.
inline std::vector<ProcessThread> other_threads_of_this_process() {
  std::vector<ProcessThread> found;
  // The calling thread as this /proc names it: in a PID namespace of its own under an outer /proc
  // (as some tests run their children), gettid() gives another number than the listing's.
  long self = ::gettid();
  char link[64] = {};
  if (const ssize_t length = ::readlink("/proc/thread-self", link, sizeof link - 1); length > 0) {
    if (const char* task = std::strstr(link, "/task/")) self = std::strtol(task + 6, nullptr, 10);
  }
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return found;  // nothing to tell: /proc is not mounted
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::strtol(entry->d_name, nullptr, 10) == self) continue;
    const std::string stat_path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the thread has ended since the listing
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    // "tid (name) S ...": the state follows the last parenthesis, as the name may hold one; then
    // ppid, pgrp, session, tty, tpgid, the task's flags, and 13 fields on its start time.
    const char* name_end = std::strrchr(text, ')');
    const char* name_start = std::strchr(text, '(');
    if (name_end == nullptr || name_start == nullptr || name_end[1] != ' ') continue;
    ProcessThread thread;
    char state = 0;
    unsigned long flags = 0;
    if (std::sscanf(name_end + 2,
                    "%c %*d %*d %*d %*d %*d %lu %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                    &flags, &thread.started) != 3)
      continue;
    if (state == 'Z' || state == 'X' || state == 'x' || (flags & task_exiting) != 0) continue;
    thread.id = std::strtol(entry->d_name, nullptr, 10);
    thread.name = std::string(name_start + 1, name_end);
    thread.asleep = state == 'S';
    found.push_back(std::move(thread));
  }
  ::closedir(tasks);
  return found;
}

// The threads the libraries of the program started as it was loaded, before any test ran (a
// JavaScript engine's collector, the sanitizer's own): noted once by the test main. No test can fork
// before them; their locks are their libraries' own, which a child of the test never takes, so a
// fork beside them waits only until they are asleep in the kernel, out of any allocator.
inline std::vector<ProcessThread>& threads_before_the_tests() {
  static std::vector<ProcessThread> threads;
  return threads;
}
inline void note_threads_before_the_tests() { threads_before_the_tests() = other_threads_of_this_process(); }

// Whether a child of the test's code may be forked now: no thread runs that the test, its fixture
// or the code under test started. Otherwise the test fails at `where`, naming those threads.
inline bool may_fork_test_child(std::source_location where = std::source_location::current()) {
  std::vector<ProcessThread> others;
  const auto& before = threads_before_the_tests();
  auto started_since = [&] {
    std::vector<ProcessThread> since;
    for (const auto& thread : others)
      if (std::find(before.begin(), before.end(), thread) == before.end()) since.push_back(thread);
    return since;
  };
  // The libraries' threads are let fall asleep, for as long as a wait for what must come may take.
  eventually([&] {
    others = other_threads_of_this_process();
    if (!started_since().empty()) return true;
    for (const auto& thread : others)
      if (!thread.asleep) return false;
    return true;
  });
  const auto since = started_since();
  if (since.empty()) return true;
  std::string names;
  for (const auto& thread : since) names += (names.empty() ? "" : ", ") + std::to_string(thread.id) + " (" + thread.name + ")";
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "a child that runs the test's code was to be forked while " << since.size()
      << " other thread(s) of the process ran (" << names
      << "): fork it before the threads start (testing::HeldChild), or make it only system calls until it "
         "execs or ends (ChildRuns::system_calls)";
  return false;
}

// Whether every other thread of the process is asleep in the kernel, waited for as long as a wait
// for what must come may take; otherwise the test fails at `where`.
inline bool other_threads_fall_asleep(std::source_location where = std::source_location::current()) {
  std::vector<ProcessThread> awake;
  const bool asleep = eventually([&] {
    awake.clear();
    for (auto& thread : other_threads_of_this_process())
      if (!thread.asleep) awake.push_back(std::move(thread));
    return awake.empty();
  });
  if (!asleep)
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << awake.size() << " other thread(s) of the process never fell asleep for the fork, the first "
        << awake.front().id << " (" << awake.front().name << ")";
  return asleep;
}

// Forks as fork() does, for a child that runs as `runs` says. For a child of the test's code beside
// threads the test, its fixture or the code under test started, no child is made: the test fails,
// naming the threads and the call, and -1 is answered with errno EDEADLK. Fakes paused for the fork
// resume in the parent before this returns there.
inline pid_t fork_test_child(ChildRuns runs, std::source_location where = std::source_location::current()) {
  std::optional<FakesPaused> paused;
  if (runs == ChildRuns::test_code_with_fakes_paused) paused.emplace();
  const bool alone = runs == ChildRuns::test_code || runs == ChildRuns::test_code_with_fakes_paused;
  const bool beside_idle_threads = runs == ChildRuns::test_code_beside_idle_threads;
  if ((alone && !may_fork_test_child(where)) || (beside_idle_threads && !other_threads_fall_asleep(where))) {
    errno = EDEADLK;
    return -1;
  }
  const pid_t child = ::fork();
  // The child's copies of the fakes never run: it talks to the parent's over their sockets.
  if (child == 0 && paused) paused->stay_paused();
  // The thread sanitizer starts its background thread again in the child before the fork returns:
  // the only thread beside the child's own then, and one no child of the test may wait for.
  if (child == 0 && under_thread_sanitizer && (alone || beside_idle_threads)) note_threads_before_the_tests();
  return child;
}

// A child forked at once, before the test starts its threads, that waits until the test lets it go
// and then ends with what `work` answers. What the test learns only once its threads run (a port a
// server took, a display's name) is handed over with the release, as the child's memory is the
// test's as it was at the fork. An unreleased child ends with `not_released`, and a child the test
// never waited for is killed and waited for when the holder goes (a failed assertion returned
// early), so no test leaves one behind.
class HeldChild {
 public:
  static constexpr int not_released = 2;

  explicit HeldChild(const std::function<int()>& work,
                     std::source_location where = std::source_location::current())
      : HeldChild([work](const std::string&) { return work(); }, where) {}

  // `work` is handed what the test released the child with.
  explicit HeldChild(const std::function<int(const std::string& told)>& work,
                     std::source_location where = std::source_location::current()) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "no release pipe: " << std::strerror(errno);
      return;
    }
    pid_ = fork_test_child(ChildRuns::test_code, where);
    if (pid_ == 0) {
      ::close(ends[1]);
      // A release is its mark, the length of what the test told and that many bytes. The child
      // reads no further than that: a child forked after this one holds a copy of the pipe's
      // end until it ends, so the end of the pipe may come much later than the release.
      std::string released;
      std::size_t wanted = 1 + length_digits;
      char buffer[256];
      while (released.size() < wanted) {
        const ssize_t got = ::read(ends[0], buffer, std::min(sizeof buffer, wanted - released.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        released.append(buffer, static_cast<std::size_t>(got));
        if (released.size() == 1 + length_digits && wanted == 1 + length_digits) {
          if (released.front() != release_mark) ::_exit(not_released);
          wanted += std::stoull(released.substr(1));
        }
      }
      if (released.size() < wanted || released.front() != release_mark) ::_exit(not_released);
      ::_exit(work(released.substr(1 + length_digits)));
    }
    ::close(ends[0]);
    release_ = ends[1];
    if (pid_ < 0) close_release();
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild() {
    close_release();
    if (pid_ > 0 && !waited_) {
      quelby::testing::signal_own_child(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  bool forked() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Lets the child go on to its work, handing it `told`; false when it could not be told whole.
  bool release(const std::string& told = {}) {
    // A child that ended before its release is told nothing, and the test is not ended for it.
    std::string length = std::to_string(told.size());
    length.insert(0, length_digits - length.size(), '0');
    const bool told_whole = release_ >= 0 && write_all_without_sigpipe(release_, release_mark + length + told);
    close_release();
    return told_whole;
  }

  // The child's exit code once it ended (128 + the signal that ended it), -1 when there was none.
  int wait() {
    if (pid_ <= 0 || waited_) return -1;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return -1;
    waited_ = true;
    return exit_code_of(status);
  }

  // The same once the child ended within `timeout` (its end is looked at until then), as a started
  // process's wait_for answers: none inside when it still runs, none at all when there was no child
  // to wait for.
  std::optional<std::optional<int>> wait_for(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || waited_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        waited_ = true;
        return std::optional<int>(exit_code_of(status));
      }
      if (got < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Kills the child unless it was waited for already (then its id may be another's).
  void kill() {
    if (pid_ > 0 && !waited_) quelby::testing::signal_own_child(pid_, SIGKILL);
  }

 private:
  void close_release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }

  static int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  static constexpr char release_mark = 'g';
  // The length of what the test tells is written in this many digits before it.
  static constexpr std::size_t length_digits = 20;

  pid_t pid_ = -1;
  int release_ = -1;
  bool waited_ = false;
};

}  // namespace quelby::testing
