// Two guards over what the stores lean on to keep out of each other's way and to skip work.
//
// A lock on a file or folder another account may open is one that account may hold: a store's file
// is 0644, and another account that opened it read-only and flocked it made every replace without
// the exchange wait its whole bound and fail, and the read of a file a killed replace left wait and
// answer it unreadable. So every function that takes one of the stores' locks is listed with what it
// locks and why no other account can hold that lock (or why such a hold costs no wait).
//
// A folder's or file's times tell a change from none only to the step of their stamps: a whole
// second on an ext4 with small inodes, two on FAT. A change that noted a folder's times and skipped
// the next walk while they were equal missed a writer killed in the same second. So every function
// of the shipped code that reads a file's or folder's times is listed with what it uses them for and
// what it does where they are stamped in whole seconds.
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

// "<file>:<function>" of each place that takes a store's lock, and why only its holders take it.
const std::map<std::string, std::string> store_locks = {
    {"platform/files.cpp:take_store_turn",
     "the store's turn, a flock of the store's folder, taken only where check_lock_object finds the folder "
     "this account's or root's and closed to every other; elsewhere no turn and no wait"},
    {"platform/files.cpp:lock",
     "a lock file judged by check_lock_object (a plain private file of this account's or root's) in a folder "
     "check_folder_chain judged"},
    {"platform/files.cpp:acquire_folder",
     "a folder judged by check_lock_object (closed to every other account) and the way to it"},
    {"platform/files.cpp:acquire_opened_folder",
     "a folder its callers judged (OpenedFolderLocks lists each)"},
    {"platform/files.cpp:hold_judged_file_for_its_replace",
     "the store's file (0644: others may read it) held by an OFD write lock, which only a descriptor open for "
     "writing holds; read locks of others alone never make it wait (the replace goes on unheld)"},
    {"platform/files.cpp:give_back_what_a_replace_left_at",
     "waits only while a write lock (a replace's, of an account that may write the file) holds the file left "
     "at the hidden name; another account's flock or read lock costs no wait"},
};

bool takes_a_store_lock(const std::string& code) {
  return code.find("poll_flock(") != std::string::npos || code.find("hold_against_other_writers(") != std::string::npos;
}

TEST(StoreLocksAndStamps, TheReadingFindsAStoreLockAndAReadOfTimes) {
  EXPECT_TRUE(takes_a_store_lock("  if (auto held = poll_flock(turn.get(), LockKind::exclusive, wait); !held) {"));
  EXPECT_TRUE(takes_a_store_lock("  auto held = hold_against_other_writers(fd, store_turn_wait);"));
  EXPECT_FALSE(takes_a_store_lock("  auto lock = FileLock::acquire(path, LockKind::exclusive, wait);"));
}

TEST(StoreLocksAndStamps, EveryLockTheStoresTakeSaysWhyNoOtherAccountHoldsIt) {
  const auto found = quelby::testing::shipped_functions_and_members_that(source_root, takes_a_store_lock);
  std::set<std::string> callers;
  for (const auto& place : found) {
    // The waits themselves are no place of their own: their callers are.
    if (place.ends_with(":poll_flock") || place.ends_with(":hold_against_other_writers")) continue;
    callers.insert(place);
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(
      callers, store_locks, " (takes a store's lock: say why no account that may open what it locks can hold it)",
      " (listed but not found)"));
}

// Of those, the ones that take a flock (which anyone who may open the object can take too) without
// judging the object closed to every other account first (check_lock_object), with who judged it.
const std::map<std::string, std::string> flocks_judged_elsewhere = {
    {"platform/files.cpp:acquire_opened_folder", "its callers, each listed by OpenedFolderLocks"},
};

TEST(StoreLocksAndStamps, EveryFlockOfTheStoresIsOfWhatOnlyTheirAccountMayOpen) {
  const auto found = quelby::testing::shipped_functions_and_members_that(source_root, [](const std::string& code) {
    return code.find("poll_flock(") != std::string::npos && code.find("check_lock_object(") == std::string::npos;
  });
  std::set<std::string> unjudged;
  for (const auto& place : found)
    if (!place.ends_with(":poll_flock")) unjudged.insert(place);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      unjudged, flocks_judged_elsewhere,
      " (flocks what it did not judge closed to others: another account that may open it holds it for ever; take "
      "hold_against_other_writers's lock or judge it with check_lock_object)",
      " (listed but not found)"));
}

// "<file>:<function>" of each place that reads a file's or folder's times, with what it uses them
// for where they are stamped in whole seconds (or two).
const std::map<std::string, std::string> stamp_reads = {
    {"platform/files.cpp:folder_version",
     "a shared folder's look before a fallback's lookup is skipped: a fallback is a folder, which changes the "
     "folder's link count whatever the stamp"},
    {"platform/files.cpp:keep_what_set_asides_left_telling",
     "orders leftovers oldest first; equal stamps keep both in listing order, nothing skipped"},
    {"platform/files.cpp:look_at_folder",
     "a store folder's look: a walk is skipped on an equal look only once a later change is stamped later "
     "(later_changes_stamped_later, settled_before: a whole step of the stamp, up to two seconds, waited past, "
     "or the look not noted and the folder walked)"},
    {"platform/registry.cpp:same_file_state",
     "a parsed hive kept while its file's number, size and times are equal: a hive is replaced under a new "
     "number and its journal only grows, so a change in the same second still moves number or size"},
    {"platform/accounts.cpp:account_file_version",
     "the account file's name kept while its number, size and times are equal, and only for a bounded while"},
    {"platform/pipe.cpp:sweep_made_since",
     "a socket folder unchanged since a noted time is not read, and a name stamped before it is passed over: "
     "a stamp in the note's own step (its second, on a disk of whole seconds) counts as made since "
     "(stamped_since)"},
    {"platform/pipe.cpp:OldestServer::offer",
     "picks the oldest bound socket of a pipe's name; equal stamps keep the first seen, nothing skipped"},
    {"platform/pipe.cpp:look_at_name",
     "a socket file's birth or change time, for its age and order, never to skip a walk"},
    {"platform/pipe.cpp:bound_at_the_unchanged_name",
     "a held socket file's change time against its own at the look, to tell that its name was not moved away "
     "and back meanwhile: on a disk of whole seconds a move and its return in the look's own second are not "
     "told; only the account's own processes move its names, and the kernel's table was asked first"},
    {"platform/pipe.cpp:remove_leftover",
     "a socket file's age, counted from the end of its stamp's step: one that may be younger than a bind's "
     "settling time is looked at again, never skipped"},
    {"platform/process.cpp:holder_in_other_namespace_gone",
     "a group folder's time against a namespace count taken a margin later; a coarse stamp is earlier, never "
     "later, than the change, and the margin is seconds"},
    {"host/diagnostics/held_secrets.cpp:stores_fingerprint",
     "a files' fingerprint of number, size and time: stores are written whole under a new number, so a change "
     "in the same second moves the number"},
    {"host/foundation/signal_records.cpp:write_private_file",
     "an untagged temporary's age before it is swept: only what is older than its bound goes"},
    {"host/packs/runtime_pack.cpp:give_back_reserved_blocks",
     "a partial's time put back after its reservation is given back, never compared"},
    {"host/packs/runtime_pack.cpp:remove_stale_partial_downloads",
     "a partial's age before it is swept: only what is older than its bound goes"},
    {"host/packs/training_runtime.cpp:prune_training_runtimes",
     "a release's recent use by its time: a coarse stamp makes it at most a second older, its bound is hours"},
    {"host/service/temp_cleanup.cpp:remove_stale_partial_downloads",
     "a partial's age before it is swept: only what is older than its bound goes"},
    {"host/update/windows_update.cpp:request_folder_listing",
     "a listing's times told to the caller, never to skip work"},
    {"it-helper/realsys.cpp:list_entries",
     "an entry's time told to the caller"},
    {"it-helper/realsys.cpp:cleanup_pruning",
     "keeps entries newer than a cutoff, never skips a walk"},
    {"sorvaned/internal/node_store.cpp:number_a_set_aside_without_its_note_took",
     "orders kept copies by change time; equal times are taken as not earlier, nothing skipped"},
    {"publisher/file_transfers.cpp:sweep",
     "a staging folder's age before it is swept: only what is older than its bound goes"},
};

bool reads_times(const std::string& code) {
  static const std::regex times(R"(\bst_[mc]tim\b|\bst_[mc]time\b|\bstx_[mc]time\b|\blast_write_time\()");
  return (code.find("tim") != std::string::npos || code.find("last_write_time") != std::string::npos) &&
         std::regex_search(code, times);
}

TEST(StoreLocksAndStamps, TheReadingFindsAReadOfTimes) {
  EXPECT_TRUE(reads_times("  return FolderLook{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};"));
  EXPECT_TRUE(reads_times("  if (::time(nullptr) - st.st_mtime > bound)"));
  EXPECT_TRUE(reads_times("  auto written = entry.last_write_time(ec);"));
  EXPECT_FALSE(reads_times("  return FolderLook{st.st_dev, st.st_ino};"));
}

// Of those, the ones that compare a stamp with a time of the clock or a note, with what they read the
// stamp's step by: a stamp is the time cut to its disk's step, so a stamp equal to or just before a
// noted time may be of a change made after it. Taking the stamp as the exact time skipped a socket
// bound in the second of a sweep's note, and took a socket made a moment ago for one a second old.
const std::map<std::string, std::string> stamps_compared_by_their_step = {
    {"platform/pipe.cpp:sweep_made_since", "stamped_since("},
    {"platform/pipe.cpp:remove_leftover", "longest_stamp_step("},
    {"platform/files.cpp:settled_before", "longest_stamp_step("},
    {"platform/files.cpp:later_changes_stamped_later", "longest_stamp_step("},
};

TEST(StoreLocksAndStamps, EveryComparisonOfAStampWithANotedTimeTakesTheStampsStep) {
  const auto without = quelby::testing::listed_functions_without(source_root, stamps_compared_by_their_step,
                                                                  [](const std::string& text) { return text; });
  std::string failures;
  for (const auto& [place, text] : without) failures += "\n  " + place + " no longer calls " + text;
  EXPECT_TRUE(failures.empty()) << "compares a stamp as the exact time of its change:" << failures;
}

TEST(StoreLocksAndStamps, EveryReadOfAFilesTimesSaysWhatItDoesWhereTheyAreWholeSeconds) {
  const auto found = quelby::testing::shipped_functions_and_members_that(source_root, reads_times);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, stamp_reads,
      " (reads a file's or folder's times: say what it does where they are stamped in whole seconds)",
      " (listed but not found)"));
}

}  // namespace
