// A lock of this process alone (a mutex behind a function, `<what>_lock()`) orders a store's
// writers only where no other process writes the store. The update booking was ordered that way,
// taken to be written by one app instance an account; but the instance lock is kept in the data
// folder and the booking in the configuration folder, so two starts given other data folders were
// two writers, and a cancel in one removed the booking the other saved. This test reads the shipped
// sources and fails when a function that holds such a lock also writes or removes a file is not
// listed below with what keeps other processes' saves (a lock beside the store, a judged write, a
// store no other process writes).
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

// "<file>:<function>" of each place, and what keeps another process's save there.
const std::map<std::string, std::string> listed = {
    {"host/update/auto_update.cpp:set_auto_update",
     "the automatic-update preference through change_preference, replaced only while it is the very file read "
     "(replace_read_file) or written only where none is (write_file_where_none), so another start's save is read "
     "again and never written over; the booking removed only through clear_booking_read, in the booking's turn"},
    {"host/update/auto_update.cpp:skip_update_version",
     "the declined version in the preference through change_preference (judged, as set_auto_update's)"},
    {"host/update/auto_update.cpp:start_auto_update",
     "the preference through change_preference (judged, as set_auto_update's); the lock orders this process's "
     "changes and bookings only"},
    {"host/service/macos_host_service.cpp:install_daemon_release",
     "the release's own mark (.installing) in a release folder made for this install, named by its revision and "
     "time: no other writer"},
};

TEST(ProcessWideStoreLocks, EveryStoreWrittenUnderALockOfThisProcessAloneSaysWhatHoldsOtherProcesses) {
  const std::regex holds(R"(\b(lock_guard|unique_lock|scoped_lock)\b[^;]*\(\s*\w+_lock\(\)\s*\))");
  const std::regex writes(
      R"(\b(write_config_file|write_update_schedule|delete_schedule_file|store_auto_update|change_preference|)"
      R"(replace_read_file|write_file_where_none|write_file_atomic|write_file_durable|remove_read_file|)"
      R"(write_update_request|remove_update_request|leave_update_request)\s*\()");
  const auto found = quelby::testing::shipped_functions_and_members_that(source_root, [&](const std::string& code) {
    return std::regex_search(code, holds) && std::regex_search(code, writes);
  });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " (writes a store under a lock of this process alone: take a lock every writer in any process takes, such as "
      "one beside the store, or say what keeps another process's save)",
      " (listed but not found)"));
}

}  // namespace
