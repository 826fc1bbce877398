// A judged write or removal (a write in place of the very file read, a removal of that file, a
// set-aside of a torn one) answers sharing_violation when another writer saved the name since the
// read; but a disk that refuses a name held open (EBUSY) answers the same code, and a caller that
// wraps every failure of it as another writer's change says so of a full disk too. The service
// table did that once: a change of the host service's configuration on a full disk was answered as
// "changed by another process since it was read", and the disk's cause was lost. This test reads
// the shipped sources and fails when a function that takes a judged call's failure for another
// writer's change (it tests the failure for sharing_violation, or builds the answer that the store
// was saved meanwhile) neither confirms it with a look at what the name holds now
// (lost_to_another_process) nor is listed below with what it does now.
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

// "<file>:<function>" of each place, and what it does with a failure that is the disk's.
const std::map<std::string, std::string> listed = {
    {"platform/scheduled_tasks.cpp:set_task_enabled",
     "a sharing_violation of its replace is read again, up to four rounds, then answered as the record written by "
     "another caller: a name held open on every round would be said so (left: not reproduced, another owner's "
     "file); a full or failing disk is answered with its own cause at once"},
    {"host/update/auto_update.cpp:change_preference",
     "a sharing_violation of its replace is read again (SetAsideRounds) and answered after the rounds as saved again "
     "while it was changed: a name held open on every round would be said so (left); every other failure is "
     "answered at once naming the file"},
    {"host/service/owner.cpp:record_desktop_owner_once",
     "a sharing_violation of its replace or second name is read again by record_desktop_owner, up to the rounds, "
     "then said as saved by another writer: a name held open on every round would be said so (left); every other "
     "failure is answered at once naming the file"},
    {"host/foundation/signals.cpp:import_panic_record",
     "a removal of the merged panic record that meets a sharing_violation is passed over silently, the record read "
     "again at the next start, which counts nothing twice (the store keeps its identity): nothing is said either way"},
    {"host/foundation/signals.cpp:write_panic_record",
     "on the way to the abort: a sharing_violation (or a record landed where none was) is read again up to the rounds, "
     "then the standard error says it kept changing: a name held open on every round would be said so (left); every "
     "other failure is said with its cause at once"},
    {"host/update/update_files.cpp:owner_file_request",
     "a set-aside of an unreadable result refused with sharing_violation answers nothing told, for write_owner_result "
     "to read again; every other refusal is answered with its cause"},
    {"host/update/update_files.cpp:write_owner_result",
     "a sharing_violation (or a result landed where none was) is read again up to the rounds, then answered as kept "
     "being saved again: a name held open on every round would be said so (left); every other failure is answered "
     "with its cause"},
    {"platform/service_manager.cpp:write_entry_over_read",
     "answers every failure as it came (a record landed under the shortened key since as sharing_violation); its "
     "callers (update_entry, delete_service through entry_change_failure) confirm a change with "
     "lost_to_another_process before they read again or say it"},
};

TEST(AnotherWritersChange, EveryAnswerThatAStoreWasSavedSinceItsReadIsConfirmedOrListed) {
  const std::regex judged_call(
      R"(\b(replace_read_file|remove_read_file|replace_judged_file|replace_judged_update_file|set_torn_file_aside|)"
      R"(set_torn_file_aside_by_a_second_name|set_judged_file_aside_as|write_entry_over_read|)"
      R"(remove_read_service_files)\s*\()");
  const std::regex taken_for_a_change(R"(\bsharing_violation\b|\w+_meanwhile\s*\()");
  const std::regex confirmed(R"(\blost_to_another_process\s*\()");
  const auto found = quelby::testing::shipped_functions_and_members_that(source_root, [&](const std::string& code) {
    return std::regex_search(code, judged_call) && std::regex_search(code, taken_for_a_change) &&
           !std::regex_search(code, confirmed);
  });
  // The judged calls' own implementation decides what sharing_violation means.
  std::set<std::string> outside_the_helpers;
  for (const auto& place : found)
    if (!place.starts_with("platform/files.cpp:")) outside_the_helpers.insert(place);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      outside_the_helpers, listed,
      " (takes a judged call's failure for another writer's change: a name the disk holds open answers "
      "sharing_violation too, so confirm it with a look at what the name holds now, as lost_to_another_process "
      "does, or say what it does with a failure that is the disk's)",
      " (listed but not found)"));
}

}  // namespace
