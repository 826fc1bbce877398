// A service's files (its record, status and host lock file) are removed only while no host of the
// service can run on them: the remover holds the host lock, taken where a look found no host
// (hosts_kept_out) or the ending host's own. A look that lets the lock go before the removal lets a
// host take it in between, read the entry and start its service, and the entry and status are then
// removed from under a running service. Every shipped function that removes a service's files
// either keeps hosts out so, is the ending host (its `lock_`), takes the held lock from its caller
// (`const FileLock& held`), or is listed here with why no host is served what it removes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

bool removes_service_files(const std::string& code) {
  for (const char* removal : {"remove_read_service_files(", "remove_files_beside_a_taken_record(",
                              "remove_lock_file_while_held(", "remove_service_status("})
    if (code.find(removal) != std::string::npos) return true;
  return false;
}

const std::vector<std::string> holds_the_host_lock = {"hosts_kept_out(", "lock_)", "const FileLock& held"};

const std::map<std::string, std::string> removed_without_the_lock = {
    {"platform/service_manager.cpp:remove_service_status",
     "the removal itself (of the very status seen, remove_read_file); its callers hold the lock or are listed"},
    {"platform/service_manager.cpp:create_service",
     "removes the status seen before it found no entry: a host serves only an entry it read, and one that reads the "
     "new entry writes its status after the creation landed it"},
};

TEST(HostsKeptOut, EveryRemovalOfAServicesFilesHoldsTheHostLockOrIsListed) {
  auto found = quelby::testing::flagged_functions(QUELBY_TREE, {"platform"}, quelby::testing::top_level_functions,
                                                  removes_service_files, holds_the_host_lock);
  const auto members = quelby::testing::flagged_functions(QUELBY_TREE, {"platform"}, quelby::testing::member_functions,
                                                          removes_service_files, holds_the_host_lock);
  found.found.insert(members.found.begin(), members.found.end());
  found.unchecked.insert(members.unchecked.begin(), members.unchecked.end());
  for (const char* kept_out : {"platform/service_manager.cpp:delete_service", "platform/service_manager.cpp:read_kept_entry",
                               "platform/service_manager.cpp:ServiceHost::finish"})
    EXPECT_TRUE(found.checked().contains(kept_out)) << kept_out << " no longer removes a service's files under the host lock";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found.unchecked, removed_without_the_lock,
      ": removes a service's files without holding the host lock: a host may take it between a look that found none "
      "and the removal; keep hosts out (hosts_kept_out) while removing, or list it here with why",
      ": listed, but no longer removes a service's files without the host lock"));
}

}  // namespace
