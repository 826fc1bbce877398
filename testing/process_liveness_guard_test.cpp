// Whether a process named by an id still runs is asked in a few places, and an id alone says little:
// a process that ended and is not reaped yet keeps its id (and its start) until its parent reaps it,
// and a later process can take the id of one that is gone. This test reads the project's own sources
// and fails when a function asks whether the process of an id runs (process_alive, a signal 0 to it,
// or a read of its start) and is not listed here with what it tells the process by besides its id, or why the id alone
// is what it asks about. A new place is read against that before it is listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether a function asks whether the process of an id runs, or reads its start (which a process
// ended and not reaped yet still shows) to tell it.
bool asks_whether_an_id_runs(const std::string& code) {
  if (code.find("process_alive(") != std::string::npos || code.find("process_start_ticks(") != std::string::npos)
    return true;
  static const std::regex signal_zero(R"(\bkill\(\s*[^,();]+(\([^()]*\))?\s*,\s*0\s*\))");
  return std::regex_search(code, signal_zero);
}

// Each "<file>:<function>" that asks, with what it tells the process by.
const std::map<std::string, std::string> places = {
    {"platform/process.cpp:process_alive",
     "the one reader: /proc's state, where a zombie (of one thread) has ended; the kernel's \"no such process\" "
     "only where /proc could not be read and its ids are this namespace's"},
    {"platform/process.cpp:process_runs_by_own_id",
     "a process by this namespace's id (a job's own program where no pidfd holds it, a test's child): /proc's "
     "state by the id it shows (a zombie has ended); under an outer /proc without pidfds, the kernel's wait for a "
     "child of this process (a zombie has ended); another's found in /proc among this namespace's processes, its "
     "state read and its start the same after; a signal 0 only where none is found there (a namespace below, one "
     "that may not be looked at, a walk past its deadline), which counts a zombie as running"},
    {"platform/process.cpp:remove_abandoned_cgroups",
     "a signal 0 to a job group's holder in its own namespace: a holder not yet reaped, or a later process with "
     "its id, keeps an empty group, which costs nothing and goes at a later opening"},
    {"platform/abandoned_files.cpp:temporary_writer_runs",
     "a temporary's or sweep entry's writer: /proc's state (a zombie has ended), then its start in ticks (a later "
     "process with the id has another); one gone between the two reads is gone"},
    {"platform/writer_mark.cpp:writer_runs",
     "a writer mark: the computer's start, the PID namespace, /proc's state and the start in ticks"},
    {"platform/power_requests.cpp:list_power_requests",
     "a power request's holder: /proc's state, then its account and the start in ticks its record holds"},
    {"platform/sessions.cpp:of",
     "a process the sessions record names or is asked of: its id with the start in ticks /proc gives for it now, "
     "so an entry names a later process with the id never; its callers ask /proc's state first"},
    {"platform/sessions.cpp:process_id_to_session_id",
     "a caller's question about a process it names now: an id that runs (not a zombie) has a session"},
    {"platform/sessions.cpp:process_integrity_level",
     "a caller's question about a process it names now: an id that runs (not a zombie) has a level"},
    {"platform/service_manager.cpp:recorded_host_runs",
     "a service's host record: held by a pidfd, still the one at its start and not ended (a zombie has); unheld, "
     "its start in ticks and /proc's state"},
    {"platform/process_facts.cpp:process_start_ticks", "the one reader of a start, which judges nothing itself"},
    {"platform/process_facts.cpp:of_peer",
     "holds a socket's peer by the kernel's pidfd of it and reads its start once held, as of_shown; whether it "
     "runs is ended_by's"},
    {"platform/process_facts.cpp:shown_of_owns_found_in_this_namespace",
     "finds a process in /proc by its ids and namespace, its start read before and after to tell it was one "
     "process throughout; whether it runs is its caller's (process_runs_by_own_id reads its state)"},
    {"platform/process_facts.cpp:of_shown",
     "holds a process by a pidfd and reads its start once held; whether it runs is ended_by's"},
    {"platform/process_facts.cpp:still_the_one",
     "whether a held process is the one it held (its id and start), not whether it runs: a zombie is still the "
     "one, and every caller that needs it running asks ended_by, or only signals it"},
    {"host/cell/supervisor_install.cpp:process_stamp", "writes this installer's own id and start; judges nothing"},
    {"host/cell/supervisor_install.cpp:restore_interrupted_install",
     "an installing owner of a kept set: the PID namespace of its stamp, /proc's state, then its start"},
};

TEST(ProcessLiveness, TheReadingFindsAnAskOfAnIdByEitherForm) {
  EXPECT_TRUE(asks_whether_an_id_runs("  if (!process_alive(record.pid)) continue;\n"));
  EXPECT_TRUE(asks_whether_an_id_runs("  return ::kill(holder, 0) == 0 || errno != ESRCH;\n"));
  EXPECT_TRUE(asks_whether_an_id_runs("  if (kill(static_cast<pid_t>(pid), 0) == 0) keep();\n"));
  EXPECT_FALSE(asks_whether_an_id_runs("  ::kill(pid, SIGTERM);\n  ::kill(-group, SIGKILL);\n"));
  EXPECT_FALSE(asks_whether_an_id_runs("  (void)held->signal(SIGTERM);\n"));
}

TEST(ProcessLiveness, EveryAskWhetherTheProcessOfAnIdRunsIsListedWithWhatItTellsItBy) {
  const auto found = quelby::testing::shipped_functions_that(fs::path(QUELBY_TREE), asks_whether_an_id_runs);
  EXPECT_TRUE(found.contains("platform/process.cpp:process_alive")) << "the one reader is not found; the reading is broken";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, places,
      " asks whether the process of an id runs: a zombie keeps its id and start until it is reaped, and a later "
      "process can take the id; tell it by its start too (platform::temporary_writer_runs, a HeldProcess), or list "
      "it with what it tells the process by",
      " is listed but asks no more"));
}

}  // namespace
