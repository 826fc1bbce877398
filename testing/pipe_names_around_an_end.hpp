// What an end of a group of programs must take from an account's pipe folder, and what it must
// leave there: names set up around the group (one made before it started that nothing holds, one
// made once it started that a live server of the account holds) and checked after its end beside
// the names its programs bound and left.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/other_account.hpp"

namespace quelby::testing {

class PipeNamesAroundAnEnd {
 public:
  // In `account`'s pipe folder (made for it when missing; another account than this process's only
  // when the test runs as root, its names then made and held by processes that became it).
  explicit PipeNamesAroundAnEnd(uid_t account = ::geteuid());
  ~PipeNamesAroundAnEnd();
  PipeNamesAroundAnEnd(const PipeNamesAroundAnEnd&) = delete;
  PipeNamesAroundAnEnd& operator=(const PipeNamesAroundAnEnd&) = delete;

  // Whether the names before the group could be made.
  bool ready() const { return ready_; }
  // The folder the group's programs bind their names in.
  const std::filesystem::path& folder() const { return folder_; }
  // Once the group started: a name a live server of the account holds. True when it is held.
  bool hold_one_now();
  // After the end: what differs from an end that swept, one line each (a name of `left_by_members`
  // still there, the name made before or the held name, where one was held, gone); empty when none
  // does.
  std::string differences_after_the_end(const std::vector<std::string>& left_by_members) const;

 private:
  uid_t account_;
  std::filesystem::path folder_;
  bool ready_ = false;
  int held_ = -1;
  std::optional<UnixListenerAs> held_as_account_;
};

}  // namespace quelby::testing
