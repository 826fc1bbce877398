// A lock of this process alone (a mutex behind a function, `<what>_lock()`, or a path's PathLock) orders a store's
// writers only where no other process writes the store. The update booking was ordered that way,
// taken to be written by one app instance an account; but the instance lock is kept in the data
// folder and the booking in the configuration folder, so two starts given other data folders were
// two writers, and a cancel in one removed the booking the other saved. The service table's entries
// were changed the same way under the entry's PathLock, while every administrator process changes
// them: a deletion, a creation or a change that read an entry wrote over, or removed, the service
// another process made anew meanwhile. This test reads the shipped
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
    {"host/update/auto_update.cpp:schedule_automatic_update",
     "the automatic booking is saved only while nothing is booked and the preference still wants it, judged again "
     "in the booking's turn (schedule_tonight_if): a booking another start saved since its look stays"},
    {"host/update/auto_update.cpp:start_auto_update",
     "the preference through change_preference (judged, as set_auto_update's); the lock orders this process's "
     "changes and bookings only"},
    {"platform/service_manager.cpp:create_service",
     "the new entry lands only where no record is (write_new_entry, write_file_where_none): a service another "
     "process created meanwhile keeps its record and the creation is answered as one of a service that exists"},
    {"platform/service_manager.cpp:update_entry",
     "the changed entry lands only in place of the very record read (write_entry_over_read, replace_read_file); "
     "one another process saved since (lost_to_another_process) is read again and changed in its turn, and a "
     "failing disk is answered with its own cause"},
    {"platform/service_manager.cpp:delete_service",
     "the entry read is removed (remove_read_file), set aside (a torn one) or marked (write_entry_over_read) only "
     "while it is the very record read; one another process saved since stays"},
    {"platform/service_manager.cpp:ServiceHost::finish",
     "the host's removal of its marked entry removes only the marked record it read (remove_read_service_files)"},
    {"platform/files.cpp:write_file_atomic",
     "the plain writer itself (its threads take turns at the path): nothing is read first; the stores that read "
     "and then write through it are the places of this list"},
    {"platform/files.cpp:write_file_durable", "the plain writer itself, as write_file_atomic"},
    {"platform/credentials.cpp:delete_credential",
     "a removal of the target's credential, whatever is saved under it: nothing is read first, and a credential "
     "saved under the target is the one to remove"},
    {"host/records/private_files.cpp:replace_private_file",
     "a plain writer of a whole file: nothing is read first, so no save is judged from an earlier read"},
    {"host/foundation/signal_records.cpp:write_private_file",
     "a plain writer of a whole file under its own tagged temporary: nothing is read first"},
    {"host/service/host_config.cpp:forget_host_registration",
     "the owner's host configuration, written only by the app's own migration and by this forget (no shipped "
     "caller but the tests): what it writes over is the same file with the registration dropped, never a save of "
     "another writer"},
    {"host/service/host_config.cpp:migrate_coordinator_url",
     "the owner's host configuration, written only by the app's migration and the forget: two starts migrating at "
     "once write the same address, so what one writes over is the other's same change"},
    {"host/service/network_enrollment_state.cpp:record_network_enrollment",
     "the enrolment record of the app (host_app_network.json): every key it holds is set or erased from the "
     "call's own arguments (set_network_enrollment), so nothing read reaches what is written, and another start's "
     "save between the read and the write is replaced as one made before the read would be: the later "
     "enrolment's state stands, nothing of the other's is merged or lost"},
    {"platform/data_protection.cpp:load_or_create_key",
     "the key is made or set aside only under the scope folder's own lock across processes (acquire_opened_folder)"},
    {"host/service/macos_host_service.cpp:install_daemon_release",
     "the release's own mark (.installing) in a release folder made for this install, named by its revision and "
     "time: no other writer"},
};

TEST(ProcessWideStoreLocks, EveryStoreWrittenUnderALockOfThisProcessAloneSaysWhatHoldsOtherProcesses) {
  const std::regex holds(R"(\b(lock_guard|unique_lock|scoped_lock)\b[^;]*\(\s*\w+_lock\(\)\s*\)|\bPathLock\s+\w+\s*\()");
  const std::regex writes(
      R"(\b(write_config_file|write_update_schedule|delete_schedule_file|store_auto_update|change_preference|)"
      R"(replace_read_file|write_file_where_none|write_file_atomic|write_file_durable|remove_read_file|)"
      R"(write_update_request|remove_update_request|leave_update_request|write_entry|write_entry_over_read|)"
      R"(write_new_entry|remove_service_files|remove_read_service_files|write_config_object|)"
      R"(store_network_enrollment_state|stage_private_file|create_private_file|unlink|remove_own_file|schedule_tonight|)"
      R"(schedule_tonight_if|save_update_schedule|save_update_schedule_if)\s*\()");
  const auto found = quelby::testing::shipped_functions_and_members_that(source_root, [&](const std::string& code) {
    return std::regex_search(code, holds) && std::regex_search(code, writes);
  });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " (writes a store under a lock of this process alone: take a lock every writer in any process takes, such as "
      "one beside the store, or say what keeps another process's save)",
      " (listed but not found)"));
}

// The service table's places are listed for what they call: each must still change the entry only
// through the judged call named (a plain write or removal there loses another process's service).
TEST(ProcessWideStoreLocks, TheServiceTablesChangesStillTouchOnlyTheRecordTheyRead) {
  const std::map<std::string, std::string> judged_calls = {
      {"platform/service_manager.cpp:create_service", "write_new_entry("},
      {"platform/service_manager.cpp:update_entry", "write_entry_over_read("},
      {"platform/service_manager.cpp:delete_service", "remove_read_service_files("},
      {"platform/service_manager.cpp:read_kept_entry", "remove_read_service_files("},
  };
  // And a failure of those calls is taken for another process's change only once a look at the
  // entry confirms it: a full disk was once answered as another process's change.
  const std::map<std::string, std::string> confirmed_changes = {
      {"platform/service_manager.cpp:update_entry", "lost_to_another_process("},
      {"platform/service_manager.cpp:read_kept_entry", "lost_to_another_process("},
      {"platform/service_manager.cpp:delete_service", "entry_change_failure("},
  };
  for (const auto& calls : {judged_calls, confirmed_changes}) {
    const auto without =
        quelby::testing::listed_functions_without(source_root, calls, [](const std::string& call) { return call; });
    for (const auto& [place, call] : without) ADD_FAILURE() << place << " no longer calls " << call;
    EXPECT_TRUE(without.empty());
  }
}

}  // namespace
