// Stand-ins for the writers that temporaries and staged folders name by process id: a process that
// runs until the test ends it, and a last change set back before any running process began.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/abandoned_files.hpp"
#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {

// A forked process that waits until it is ended: killed and reaped when this goes.
struct PausedProcess {
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  PausedProcess() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~PausedProcess() {
    if (pid <= 0) return;
    quelby::testing::signal_own_child(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Its id as /proc shows it, which names carry (under an outer /proc, not fork()'s).
  pid_t shown() const { return quelby::platform::shown_id_of_own(pid, quelby::platform::proc_table_view()); }
  PausedProcess(const PausedProcess&) = delete;
  PausedProcess& operator=(const PausedProcess&) = delete;
};

// What a writer that this process's table (/proc) shows as `shown` with the start `start_ticks`
// puts in its temporaries' names, as the process itself would (platform::temporary_writer_tag): its
// id, that start and the table's PID namespace where the tag carries one, which is this process's
// own view of its table, spelled by the platform's one function of the form.
inline std::string writer_tag_at(pid_t shown, std::uint64_t start_ticks) {
  const auto self = quelby::platform::this_process_as_proc_shows_it();
  return quelby::platform::temporary_writer_tag_of({shown, start_ticks, self ? self->pid_namespace : std::nullopt});
}

// The same for the process /proc shows as `shown` now, by its start; with `later` a start after its
// own, as a process that took the id of a writer that is gone would hold it. Empty when the start
// cannot be read.
inline std::string writer_tag(pid_t shown, bool later = false) {
  const auto start = quelby::platform::process_start_ticks(shown);
  if (!start) return {};
  return writer_tag_at(shown, *start + (later ? 1 : 0));
}

// This process's own tag with a start after its own, as a later process that took its id holds it.
inline std::string later_writer_tag_of_this_process() {
  return writer_tag(quelby::platform::this_process_id_as_proc_shows_it(), true);
}

// Sets the last change of `path` (a link itself, never followed) back by an hour, before any
// process now running began: as the wall clock stepped forward by an hour after it was made reads. True when it was.
inline bool changed_an_hour_ago(const std::filesystem::path& path) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const struct timespec times[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace quelby::testing
