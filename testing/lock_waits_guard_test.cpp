// A wait for a lock made of tries (take it without waiting, pause, take it again) waits for a holder
// only: a try that failed for another cause (the disk failing the lock file's open, a file that is
// no lock, a file system refusing locks) fails the same way at every later try, so a wait that
// tries again at every failure spends its whole limit on a failure it could have said at once. The
// IT helper's journal lock waited a whole minute that way on a failing disk. This test reads the
// shipped sources and fails when a function that takes a lock without waiting and pauses is not
// listed below with what it tries again, or when one of them never tells a held lock (lock_violation,
// EWOULDBLOCK) from the other failures and is not listed as one whose callee tells them apart.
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

// "<file>:<function>" of each wait made of tries, and what it tries again.
const std::map<std::string, std::string> waits = {
    {"platform/files.cpp:poll_flock",
     "FileLock's wait: flock tried again on EWOULDBLOCK (a holder) and EINTR only; any other failure is answered"},
    {"platform/registry.cpp:HiveLock::wait_for_flock",
     "the hive lock's wait: flock tried again on EWOULDBLOCK and EINTR only; any other failure is answered"},
    {"platform/service_manager.cpp:acquire_host_lock",
     "the host lock: tried again only on lock_violation (a host still ending); any other failure is answered"},
    {"host/packs/runtime_pack.cpp:open_locked_partial",
     "a pack download's partial: tried again on EWOULDBLOCK and EINTR only; a failing open or lock is answered"},
    {"host/cell/cell_runtime.cpp:run_cell_runtime_install",
     "the Cell runtimes' lock: try_runtime_lock answers a holder as no lock and every other failure as one, "
     "which ends the wait at once"},
    {"it-helper/state.cpp:journal_lock",
     "the IT helper's journal lock: tried again only on lock_violation; any other failure is answered naming the "
     "file"},
    {"it-helper/state.cpp:rotate_log",
     "the helper's log locked for its turn-over: tried again on EWOULDBLOCK and EINTR only; any other failure "
     "leaves the log as it is"},
};

// Of those, the ones whose own code names no held lock, because what they call tells it apart.
const std::map<std::string, std::string> told_by_their_callee = {
    {"host/cell/cell_runtime.cpp:run_cell_runtime_install",
     "try_runtime_lock names lock_violation itself, and its answer carries any other failure"},
};

TEST(LockWaits, EveryWaitMadeOfTriesWaitsForAHolderOnly) {
  const std::regex takes(R"(\btry_acquire\(|\bLOCK_NB\b|\btry_[a-z_]*lock\()");
  const std::regex pauses(R"(\bpause_for\(|\bsleep_for\()");
  const std::regex held(R"(\block_violation\b|\bEWOULDBLOCK\b|\bEAGAIN\b)");
  // Every try holds "try_" or "LOCK_NB": a function with neither is passed over before the
  // expressions, which over every function of the tree took most of the test's limit under the
  // sanitizers.
  const auto may_try = [](const std::string& code) {
    return code.find("try_") != std::string::npos || code.find("LOCK_NB") != std::string::npos;
  };
  const auto found = quelby::testing::shipped_functions_and_members_that(source_root, [&](const std::string& code) {
    return may_try(code) && std::regex_search(code, takes) && std::regex_search(code, pauses);
  });
  EXPECT_TRUE(quelby::testing::found_as_listed(found, waits, " (waits for a lock by tries: say what it tries again)",
                                               " (listed but not found)"));
  const auto of_their_own = quelby::testing::shipped_functions_and_members_that(source_root, [&](const std::string& code) {
    return may_try(code) && std::regex_search(code, takes) && std::regex_search(code, pauses) && !std::regex_search(code, held);
  });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      of_their_own, told_by_their_callee,
      " (tries a lock again whatever failed: try again only while another holds it, and answer any other failure)",
      " (listed but not found)"));
}

}  // namespace
