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
