// A lock keeps out only those who cannot take it: whoever may open a lock file can hold its lock
// for ever, whoever owns it (or may write its folder) can remove it and make another at the name,
// and a waiter that then takes the lock of the removed file holds nothing. This test reads the
// shipped sources and fails when a lock is taken (flock with LOCK_EX or LOCK_SH) outside the list
// below, each place with what it trusts about the file it locks; FileLock is the shared one.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/files.cpp", "if (::flock(fd, operation) == 0) return {};"},
     "FileLock: a plain file (or, for acquire_folder, a folder) of the account the process acts for or "
     "root's, that no group or other account may open, in a folder of that account, root or the service "
     "account that no one else may write (or a sticky one), every folder and link on the way to it up to "
     "the root judged alike (check_folder_chain), held only while it is still at its name (the "
     "shell's single-instance lock, the service hosts' locks and the callers of acquire take it so)"},
    {{"platform/registry.cpp", "if (::flock(raw, LOCK_EX | LOCK_NB) != 0) {"},
     "a hive's new lock file, made by this process (O_EXCL, exactly 0600) and locked before it is renamed in, "
     "in the folder HiveLock judged with the way to it"},
    {{"platform/registry.cpp", "if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};"},
     "HiveLock's wait: a plain file of the hive's account or root, closed to every other account "
     "(mode & 077), held only while it is still at its name; one left open is replaced; its folder and "
     "every folder and link up to the root judged as FileLock's (check_folder_chain for the hive's account)"},
    {{"platform/scheduled_tasks.cpp", "if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {"},
     "lock_when_owned: a plain file of one name of the task's account or root; the instance lock's folder "
     "and the way to it judged for the principal, the hosted lock's for root (check_folder_chain), before "
     "it is opened"},
    {{"host/update/update_files.cpp", "rc = ::flock(handle->get(), LOCK_EX | LOCK_NB);"},
     "only asks whether a run holds its lock: opened without creating, let go at once, and a lock "
     "it cannot take reads as busy"},
    {{"host/packs/runtime_pack.cpp", "if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {"},
     "a partial download: held only while still at its name, and one not the account's or that "
     "others may write is replaced, never resumed"},
    {{"host/packs/runtime_pack.cpp", "if (file.fd < 0 || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return;"},
     "gives a killed download's reservation back only for a partial nobody holds; opened without creating"},
    {{"host/packs/runtime_pack.cpp", "if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;"},
     "the sweep removes only a partial nobody holds that is still at its name"},
    {{"it-helper/state.cpp", "locked = ::flock(log_fd, LOCK_EX | LOCK_NB) == 0;"},
     "the helper's own log in its root-only folder, turned over only while the name still holds it"},
};

// A lock file removed while another holds it lets the next locker make a new one at the name and
// hold "the" lock beside the first: a removal of a lock file is made while its lock is held.
const quelby::testing::AllowedPlaces lock_removals = {
    {{"platform/service_manager.cpp", "(void)remove_own_file(lock_path(key));"},
     "the service host's lock file, removed only while its lock is held (the ending host's own, or taken "
     "here with try_acquire); one another holds stays"},
    {{"host/shell/single_instance.cpp", "::unlinkat(held.fd, lock_name.c_str(), 0) != 0)"},
     "a name another account put at the shell's lock in this account's folder while that folder was open "
     "to it, removed once the folder is closed and before the lock is taken: no start of this account "
     "holds a lock on another account's file"},
    {{"it-helper/journal.cpp", "locked_temporary_name(name)"},
     "no lock file: a journal's temporary, removed by the journal lock's holder"},
};

constexpr auto shipped_source = quelby::testing::is_shipped_product_source;

bool takes_a_lock(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  return code.find("flock(") != std::string::npos &&
         (code.find("LOCK_EX") != std::string::npos || code.find("LOCK_SH") != std::string::npos ||
          code.find("operation") != std::string::npos);
}

// Whether the line removes a name whose expression speaks of a lock.
bool removes_a_lock_file(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  for (const std::string removal : {"fs::remove(", "remove_all(", "unlink(", "unlinkat(", "std::remove(", "remove_own_file("}) {
    const auto at = code.find(removal);
    if (at == std::string::npos) continue;
    std::string rest = code.substr(at + removal.size());
    for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (rest.find("lock") != std::string::npos) return true;
  }
  return false;
}

TEST(LockFiles, TheReadingTellsALockFilesRemoval) {
  EXPECT_TRUE(removes_a_lock_file("    fs::remove(lock_path(key), ignored);"));
  EXPECT_TRUE(removes_a_lock_file("  ::unlink(file.lock.c_str());"));
  EXPECT_TRUE(removes_a_lock_file("  (void)remove_own_file(lock_path(key));"));
  EXPECT_FALSE(removes_a_lock_file("  fs::remove(control_path(key), ec);  // the lock stays"));
  EXPECT_FALSE(removes_a_lock_file("  auto lock = FileLock::try_acquire(path, LockKind::exclusive);"));
}

TEST(LockFiles, EveryRemovalOfALockFileIsListedWithHowItsLockIsHeld) {
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE), shipped_source, lock_removals,
      quelby::testing::lines_taken_by(removes_a_lock_file),
      quelby::testing::MatchIn::code);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a lock file is removed here without a word on whether its lock is held:\n"
                                     << listing.str();
  for (const auto& [place, why] : lock_removals)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

TEST(LockFiles, TheReadingTellsATakenLockFromALetGoOne) {
  EXPECT_TRUE(takes_a_lock("  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;"));
  EXPECT_TRUE(takes_a_lock("    rc = ::flock(handle->get(), LOCK_SH);"));
  EXPECT_FALSE(takes_a_lock("  ::flock(handle_.get(), LOCK_UN);"));
  EXPECT_FALSE(takes_a_lock("  // flock with LOCK_EX would wait here"));
}

TEST(LockFiles, EveryPlaceThatTakesALockIsListedWithWhatItTrusts) {
  const fs::path tree(QUELBY_TREE);
  const auto reading = quelby::testing::read_sources(
      tree, shipped_source, allowed,
      quelby::testing::lines_taken_by(takes_a_lock),
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a lock is taken here without a word on what it trusts (use FileLock, "
                                        "or list the place with why its file cannot be another's):\n"
                                     << listing.str();
  for (const auto& [place, why] : allowed)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

}  // namespace
