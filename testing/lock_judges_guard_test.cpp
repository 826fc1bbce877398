// A lock found free says nothing runs, or nothing holds a file, only for the file the lock is: a
// holder keeps its lock by the file it opened, whatever name that file has since, and whoever may
// write the lock's folder can move it aside and put a link or a file of its own at the name. A task's
// delete took a link at an instance lock for no host and removed the running host's record, end
// channel and output. This test reads the shipped sources and fails when a function takes a lock
// without waiting (a lock that is free, or is not) that the list below does not hold, with what a
// link at the lock's name does there.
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

// "<file>:<function>" of each place, and what a link at its lock's name does there.
const std::map<std::string, std::string> listed = {
    {"platform/scheduled_tasks.cpp:lock_when_owned",
     "a task's instance lock, opened by its callers without following a link: a link is refused naming it, which "
     "held_by_an_instance takes for running (no second run starts) and a delete takes for a lock it cannot judge, "
     "keeping every file of its set"},
    {"platform/scheduled_tasks.cpp:lock_instance_record",
     "the hold of a lock already found held, opened without following a link by hold_instance: a link is no hold, "
     "and the end goes on as without one; nothing is taken for free by it"},
    {"platform/files.cpp:poll_flock",
     "FileLock's wait on a lock it made or opened without following a link (a link is refused naming it) and "
     "found a plain private file of the account's or root's; a lock taken is held, none is judged free by it"},
    {"platform/files.cpp:hold_against_other_writers",
     "a replace's hold of the store's file it read, or a give back's wait for one, on a descriptor opened "
     "without following a link and judged the store's file by its callers; where read locks alone refuse it, "
     "nothing is judged free or held by it: the replace and the give back go on as where no replace holds it"},
    {"platform/registry.cpp:HiveLock::wait_for_flock",
     "the wait on a hive's lock, opened without following a link (a link is no lock) and judged a plain file of "
     "its account, or made fresh under a new name (O_EXCL) to replace one open to others; a lock taken is held, "
     "none is judged free by it"},
    {"host/update/update_files.cpp:run_folder_in_use",
     "a run folder's lock opened without following a link: a link is no answer, and the run is taken to be in use "
     "(kept, not finished or removed)"},
    {"host/packs/runtime_pack.cpp:open_locked_partial",
     "a pack download's own partial: a link at its name is removed first, and the open follows none"},
    {"host/packs/runtime_pack.cpp:release_abandoned_reservation",
     "a partial's reservation given back only when its lock is free: opened without following a link, a link "
     "gives nothing back"},
    {"host/packs/runtime_pack.cpp:remove_stale_partial_downloads",
     "a partial removed only when its lock is free and its name still names the file locked: opened without "
     "following a link, a link is passed over and stays"},
    {"it-helper/state.cpp:rotate_log",
     "the helper's log locked by the descriptor it writes, and turned over only while its name still holds it; no "
     "name's lock is judged free by it"},
};

TEST(LockJudges, EveryLockTakenWithoutWaitingSaysWhatALinkAtItsNameDoes) {
  const std::regex takes(R"(\bLOCK_NB\b|\bF_OFD_SETLK\b|\bF_SETLK\b)");
  const auto found = quelby::testing::shipped_functions_and_members_that(
      source_root, [&](const std::string& code) { return std::regex_search(code, takes); });
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed, " (takes a lock without waiting: say what a link at its name does)",
                                               " (listed but not found)"));
}

}  // namespace
