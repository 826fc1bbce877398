// The update subsystem's files hand a run from one process to the next: a plan, a state, a kept
// result, the owner's result. A step that removes or writes over one of them after a read of what
// it would lose (a run folder after its plan, the state after the run it named, a result after the
// one it would replace) must not take a read that failed, or one that read but did not parse, for
// "nothing there": the run would go untold and its folder with it. This test reads the update
// subsystem's sources and fails when a function there both reads such a file and removes or writes
// over one, outside the list below; each listed function says how a failed or torn read is met, and
// those that set a torn run aside are held to still do so.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Reads of the update files (and the readers built on them).
const std::vector<std::string> reads = {"read_small_file(",  "read_run_file(",       "read_kept_result(",
                                        "read_update_plan(", "read_update_state(",   "update_state_unreadable(",
                                        "parse_update_plan(", "parse_timer_result(", "parse_update_state(",
                                        "read_file_capped(", "owner_file_request(",  "owner_told(",
                                        "owner_told_ended(", "file_holds("};
// Removals and writes over them.
const std::vector<std::string> changes = {"remove_kept_path(",   "remove_kept_paths(",   "unlink(",
                                          "fs::remove(",         "fs::remove_all(",      "write_update_state(",
                                          "set_update_phase(",   "replace_update_file(", "record_update_result(",
                                          "record_update_status(", "write_update_plan(",  "set_torn_file_aside",
                                          "write_update_status(", "remove_own_file("};

bool reads_and_changes(const std::string& code) {
  auto any = [&](const std::vector<std::string>& calls) {
    for (const auto& call : calls)
      if (code.find(call) != std::string::npos) return true;
    return false;
  };
  return any(reads) && any(changes);
}

struct Listed {
  const char* why;
  // What the function must still call (empty: nothing held).
  const char* holds = "";
};

const std::map<std::string, Listed> listed = {
    {"host/update/windows_update.cpp:finish_runs_left_open_holding",
     {"a run folder that cannot be looked at, or whose plan or kept result cannot be read, keeps the unreadable "
      "state and is told at a later start; a torn plan or a torn kept result is told and its folder set aside "
      "before the state is noted idle",
      "tell_torn_run("}},
    {"host/update/windows_update.cpp:finish_interrupted_update_holding",
     {"a plan that cannot be read keeps the run open; a torn one is told and its folder set aside before the "
      "state is idle; a state that cannot be read names no run and goes to finish_runs_left_open",
      "tell_torn_run("}},
    {"host/update/windows_update.cpp:tell_runner_never_started",
     {"a plan that may be there but cannot be read keeps the run open (it answers false); one that reads as none "
      "or names another run leaves nothing of this run to tell; it records a result, never removes a file",
      "plan_file.unread"}},
    {"host/update/windows_update.cpp:remove_finished_run_folders",
     {"never runs over an unreadable state; a kept result that cannot be read, or is torn, keeps its folder "
      "(told and set aside by finish_runs_left_open)",
      "kept.torn"}},
    {"host/update/windows_update.cpp:tell_torn_result",
     {"the one step that tells a torn run: reads the owner's file only to keep a told result; its caller sets the "
      "folder aside (never removes it) once the result is stored"}},
    {"host/update/windows_update.cpp:run_update_pass",
     {"its own read of the state only decides whether a run is in flight; a state that does not read goes to "
      "finish_runs_left_open, and no run folder is removed while it is unreadable",
      "update_state_unreadable("}},
    {"host/update/update_files.cpp:write_owner_result",
     {"the owner's file that cannot be looked at or read keeps it (the recording fails, to be told again); one "
      "that reads but is no result is kept beside itself first, and replaced only where it still is (a result "
      "saved since is read again)",
      "owner_file_request("}},
    {"host/update/update_files.cpp:owner_file_request",
     {"keeps an owner's result that reads but is none beside itself (a second name) before it is replaced"}},
    {"host/update/update_files.cpp:finish_due_update_status",
     {"a note of a status due that cannot be read stays for a later try (a later recording writes its own over "
      "it); one that reads as none is dropped; the status it owes is written only where the owner's file holds "
      "its result and the status is not the one noted, and the status document is the host daemon's, replaced "
      "whole",
      "file_holds("}},
    {"host/update/update_files.cpp:record_update_result",
     {"reads the owner's file only to find this very result told before; what else it holds is judged by "
      "write_owner_result, which never replaces a later or unreadable result; the status document is the host "
      "daemon's, replaced whole at each result",
      "write_owner_result("}},
    {"host/update/windows_update.cpp:tell_lost_run",
     {"reads the recorded owner, its request and the seen note only to name whom to tell: what does not read "
      "names nobody and is told to nobody, said in the log; it records through record_update_result and removes "
      "nothing",
      "request_taken_up("}},
    {"host/update/update_files.cpp:set_update_phase",
     {"the runner's own phase over the state: the run lock it holds says no other run is in flight; a state that "
      "does not read only restarts the resume count of this run"}},
    {"host/update/update_runner.cpp:run_checked",
     {"the plan that cannot be read or does not parse refuses the run and removes nothing; a kept result (the "
      "state naming this run or none) is told again, and one that cannot be looked at, read or parsed refuses "
      "the run, so nothing is installed again over it",
      "nothing is installed again"}},
};

TEST(UpdateRemovalsAfterReads, EachUpdateStepThatRemovesOrWritesOverAfterAReadIsListed) {
  std::set<std::string> found;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, {"host/update"}, [&](const std::string& relative, const std::filesystem::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file))
          if (reads_and_changes(function.code)) found.insert(relative + ":" + function.name);
      });
  std::map<std::string, std::string> whys;
  for (const auto& [key, entry] : listed) whys[key] = entry.why;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, whys,
      ": reads an update file and removes or writes over one; a read that failed or did not parse must not be "
      "taken for nothing there (keep it, or tell it and set it aside), then list it here with how",
      ": no longer reads and changes update files; take it off the list"));
}

TEST(UpdateRemovalsAfterReads, TheListedStepsStillMeetAFailedOrTornRead) {
  std::map<std::string, std::string> held;
  for (const auto& [key, entry] : listed)
    if (*entry.holds) held[key] = entry.holds;
  const auto without = quelby::testing::listed_functions_without(QUELBY_TREE, held, [](const std::string& text) {
    return text;
  });
  std::string said;
  for (const auto& [key, text] : without) said += "\n  " + key + " no longer calls " + text;
  EXPECT_EQ(said, "");
}

TEST(UpdateRemovalsAfterReads, TheReadingTellsAReadThenARemoval) {
  EXPECT_TRUE(reads_and_changes("  auto plan = read_update_plan(folder);\n  common::remove_kept_path(folder);\n"));
  EXPECT_TRUE(reads_and_changes("  if (!parse_timer_result(b)) ::unlink(p.c_str());\n"));
  EXPECT_FALSE(reads_and_changes("  auto plan = read_update_plan(folder);\n  return plan;\n"));
  EXPECT_FALSE(reads_and_changes("  common::remove_kept_path(folder);\n"));
}

}  // namespace
