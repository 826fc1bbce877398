// The updater's folder is shared by the host service's thread, a second host and the update runner:
// two passes that each read a run as untold tell it twice, and one can remove a run folder the other
// is still filling. So every step that judges or changes the run folders and the results runs under
// the passes' lock, and a function of the update subsystem that calls one either holds it (takes a
// `const UpdatePassLock&`, which only taking the lock makes) or takes it itself. This test reads the
// update subsystem's sources and fails when a function calls such a step with neither, outside the
// short list below, each entry saying why it needs no lock of its own.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The steps over the run folders and the results: a listing of the run folders, their telling,
// setting aside and removal, the recording of a result, and the passes built of them.
const std::vector<std::string> steps = {
    "run_folder_names(",       "tell_torn_run(",         "tell_torn_result(",  "set_torn_run_aside(",
    "remove_finished_run_folders(", "finish_runs_left_open(", "finish_runs_left_open_holding(",
    "finish_interrupted_update(", "finish_interrupted_update_holding(", "record_update_result(",
    "record_update_status(",   "finish_run(",            "keep_and_finish_run(", "run_requested_update(",
    "remove_kept_path(",       "finish_removals_in(",   "finish_due_update_status("};

// What holding or taking the lock reads as.
const std::vector<std::string> holds = {"UpdatePassLock", "take_update_pass_lock(", "hold_update_passes(",
                                        "hold_passes_for(", "under_update_passes("};

bool calls_a_step(const std::string& code) {
  for (const auto& step : steps)
    if (code.find(step) != std::string::npos) return true;
  return false;
}

const std::map<std::string, std::string> listed = {
    {"host/update/update_files.cpp:record_update_result",
     "the recording itself (a status still due, the owner's file, then the status): every caller holds the lock, "
     "as this test checks of them"},
    {"host/update/update_files.cpp:record_update_status",
     "the recording of the status alone (a status still due first): every caller holds the lock, as this test "
     "checks of them"},
    {"host/update/windows_update.cpp:run_windows_update",
     "the service's thread calls finish_interrupted_update and run_update_pass in the forms that take the lock"},
};

// The top-level functions of a source, each without the name of its own definition: a step is
// what a function calls, not what it is.
std::vector<quelby::testing::SourceFunction> functions_calling(const std::filesystem::path& file) {
  auto functions = quelby::testing::top_level_functions(file);
  for (auto& function : functions) {
    const auto own = function.code.find(function.name + "(");
    if (own != std::string::npos) function.code.erase(own, function.name.size() + 1);
  }
  return functions;
}

TEST(UpdatePassLock, EveryStepOverTheRunFoldersRunsUnderThePassesLock) {
  const auto flagged =
      quelby::testing::flagged_functions(QUELBY_TREE, {"host/update"}, functions_calling, calls_a_step, holds);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      flagged.unchecked, listed,
      ": judges or changes the run folders or the results without the passes' lock; take a const UpdatePassLock& "
      "(or take the lock with take_update_pass_lock), or list it here with why it needs none",
      ": now holds the passes' lock or calls no step over the run folders; take it off the list"));
  // The walk reads what it should: the steps are found, and most of them under the lock.
  EXPECT_GE(flagged.checked().size(), 8u);
}

// The owner's update preference is read and written whole by each change (the switch, a declined
// version) beside the booking: a change made from what it read before another's write drops that
// one. Every function that reads the preference to rewrite it holds the preference's lock.
TEST(UpdatePassLock, EveryRewriteOfThePreferenceHoldsItsLock) {
  const auto flagged = quelby::testing::flagged_functions(
      QUELBY_TREE, {"host/update"}, functions_calling,
      [](const std::string& code) { return code.find("change_preference(") != std::string::npos; },
      {"auto_update_lock()"});
  EXPECT_TRUE(quelby::testing::found_as_listed(
      flagged.unchecked, std::map<std::string, std::string>{},
      ": rewrites the update preference without auto_update_lock(); take it before the read",
      ": no longer listed"));
  EXPECT_GE(flagged.checked().size(), 2u);
}

TEST(UpdatePassLock, TheReadingTellsAStepWithoutTheLock) {
  EXPECT_TRUE(calls_a_step("  for (const auto& f : run_folder_names(paths, log)) {}\n"));
  EXPECT_TRUE(calls_a_step("  record_update_result(dir, sid, result, target, log);\n"));
  EXPECT_FALSE(calls_a_step("  auto plan = read_update_plan(folder);\n"));
}

}  // namespace
