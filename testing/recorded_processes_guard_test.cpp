// A record that names a process by its id alone names whichever process has that number when it is
// read: once the one recorded ended, a later one that took the number takes what the record says of
// it. The sessions record gave a newcomer the session, integrity and UI access of the process whose
// number it got. This test reads the shipped sources and fails when a function writes a process's
// id into a record or answer, or keeps a record's entries by a process id, that the list below does
// not hold, with how a reader tells the process meant from one that took its number.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

// "<file>:<function>" of each place, and how the process it names is told from a later one.
const std::map<std::string, std::string> listed = {
    {"platform/sessions.cpp:pid_map_json",
     "each process the sessions record keeps is keyed \"<id>:<start>\" (RecordedProcess); a reader looks it up by "
     "the start /proc gives for the id now, and a key without its start names none"},
    {"platform/power_requests.cpp:save",
     "the holder's id with its start in ticks (and the creation time for earlier readers); readers judge both"},
    {"platform/writer_mark.cpp:writer_mark_json",
     "the writer's id with the boot, its start in ticks and its PID namespace (writer_runs)"},
    {"platform/service_manager.cpp:status_to_json",
     "the service's process id in a status answer: shown to the caller, never judged again by it"},
    {"platform/service_manager.cpp:host_record_of",
     "the host's id with its start in ticks, its PID namespace and its number where the kernel gives one "
     "(recorded_host_in, is_recorded_host)"},
    {"platform/scheduled_tasks.cpp:run_task_host",
     "the instance record names its host and group by id: read only while the instance's lock is held, and the "
     "host judged by its program, its own session and the task it was started for (is_instance_host); the group "
     "by its leader, held by a pidfd where one may be had"},
    {"panestream-helper/enumerate.cpp:list_windows",
     "a window's process id in an answer to the publisher: shown, never judged again here"},
    {"platform/sessions.cpp:read_pid_map", "the sessions record read: a key without its start is passed over"},
    {"platform/sessions.cpp:recorded_for",
     "a lookup in the sessions record by the id and the start /proc gives for it now; no start, no entry"},
    {"host/cell/cell_launch.cpp:held_port_refusal",
     "the id of the process holding a port, in a refusal's detail: shown to the owner, never judged again"},
    {"host/packs/voice_files.cpp:held_port_detail",
     "the names of a held port's detail (its holder's id among them), shown to the owner, never judged again"},
};

TEST(RecordedProcesses, EveryProcessIdWrittenToARecordSaysHowItsProcessIsToldFromALaterOne) {
  const std::regex writes(R"re(\{\s*"(pid|hostPid|process_id)"\s*,|\["(pid|hostPid|process_id)"\]\s*=|std::map<pid_t,\s*std::uint32_t>|std::map<RecordedProcess,)re");
  const auto found = quelby::testing::shipped_functions_and_members_that(
      source_root, [&](const std::string& code) { return std::regex_search(code, writes); });
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed, " (names a process by its id in a record: say how it is told from a later one)",
                                               " (listed but not found)"));
}

// A process named by its id and its start in clock ticks is told from a later one only once a tick
// passed: a process that took the id within the tick of the start (10 ms) has the same start. Where
// the process is held by a pidfd, the kernel's number for it (platform::pidfd_identity, which no
// later process is given) tells them apart. Each function that judges a process named by an id it
// read earlier by the start in ticks is listed: told by its number where held (its code asks for
// it), or why not.
struct TickJudgment {
  bool by_identity = false;
  const char* how = "";
};

const std::map<std::string, TickJudgment> tick_judgments = {
    {"platform/writer_mark.cpp:writer_runs",
     {true, "the writer's number in the mark, held to the process at the id by a pidfd where one may be had; the "
            "start in ticks otherwise (no pidfd, or a mark of an earlier version)"}},
    {"platform/process_facts.cpp:still_the_one",
     {false, "the hold itself: its pidfd tells the process (reaped: no id shown), the start only that /proc still "
             "shows it; without pidfds, a table of this namespace's own and the start alone, checked right before "
             "each signal"}},
    {"platform/process_facts.cpp:of_shown",
     {false, "the start read once the pidfd holds the process, then found the held one's"}},
    {"platform/process_facts.cpp:of_peer",
     {false, "the kernel's pidfd of the peer, or one opened by its id; with neither, a socket only it holds"}},
    {"platform/process_facts.cpp:shown_of_owns_found_in_this_namespace",
     {false, "a walk's find, read before and after: named at the moment it is read, held by nothing after"}},
    {"platform/process_facts.cpp:process_start_ticks", {false, "the reader itself"}},
    {"platform/service_manager.cpp:is_recorded_host",
     {true, "the host's number in its record, held to the process at the id by a pidfd, with its start; a record "
            "of an earlier build names no number and is judged by the start alone, as before"}},
    {"platform/service_manager.cpp:recorded_host_runs",
     {false, "held by a pidfd, judged by is_recorded_host; where no pidfd may be had, the start alone (no number "
             "is read of a process not held); the record is the host's own, in a folder only root and the "
             "service account write"}},
    {"platform/power_requests.cpp:list_power_requests",
     {true, "the holder's number in the request, held to the process at the id by a pidfd where one may be had; "
            "the start in ticks otherwise"}},
    {"platform/abandoned_files.cpp:temporary_writer_runs",
     {false, "a temporary's name carries its writer's id and start alone (no room for more in a name): a writer "
             "whose id came round in its tick keeps its temporaries, never loses them"}},
    {"platform/sessions.cpp:of",
     {false, "the sessions record is a stand-in's file of another party, keyed \"<id>:<start>\": it can hold no "
             "pidfd, and its writer names processes it did not start"}},
    {"platform/process.cpp:process_runs_by_own_id",
     {false, "a child of this namespace found by a walk where no pidfd may be had, its start read again at once: asked once, held by nothing after"}},
    {"host/cell/supervisor_install.cpp:process_stamp",
     {false, "the supervisor's record names its owner by id and start for a later run of the installer, which holds "
             "nothing of it"}},
    {"host/cell/supervisor_install.cpp:restore_interrupted_install",
     {false, "asks only whether the owner's start can be read at all"}},
};

TEST(RecordedProcesses, EveryJudgmentOfAProcessByItsStartInTicksSaysHowOneOfTheSameTickIsTold) {
  const std::regex judges(R"re(process_start_ticks\(|start_ticks\(\)\s*(==|!=)|start_ticks\s*(==|!=))re");
  const auto found = quelby::testing::shipped_functions_and_members_that(
      source_root, [&](const std::string& code) { return std::regex_search(code, judges); });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, tick_judgments,
      " (judges a process named by an id read earlier by its start in ticks, which a process that took the id "
      "within that tick shares: hold it by a pidfd and compare platform::pidfd_identity, or list why not)",
      " (listed but not found)"));
  std::map<std::string, TickJudgment> by_identity;
  for (const auto& [place, judgment] : tick_judgments)
    if (judgment.by_identity) by_identity.emplace(place, judgment);
  const auto without = quelby::testing::listed_functions_without(source_root, by_identity,
                                                                 [](const TickJudgment&) { return "identity"; });
  for (const auto& [place, text] : without) ADD_FAILURE() << place << " is listed as telling its process by its number, but asks for none";
}

}  // namespace
