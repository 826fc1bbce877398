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
    {"platform/service_manager.cpp:ServiceHost::write_status",
     "the host's id with its start in ticks and its PID namespace (recorded_host)"},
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

}  // namespace
