// An account only this run uses, for a test that acts on every process of an account (stops or
// kills them all, or counts them): two copies of the suite at once (two checkouts, or one beside
// its sanitizer tree) would otherwise act on each other's processes. Each account is claimed by a
// claim every copy on the machine sees (testing/machine_claim.hpp: nothing of it stays after the
// run), held while the object lives, and taken only while no process runs as it and no user is
// named for it.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "testing/machine_claim.hpp"

namespace quelby::testing {

class AccountOfThisRun {
 public:
  // One of the `count` accounts from `first` on, tried from one chosen by this process's pid; none
  // when every one is held by another run or in use.
  static std::optional<AccountOfThisRun> claim(uid_t first, uid_t count) {
    for (uid_t k = 0; k < count; ++k) {
      const uid_t uid = first + (static_cast<uid_t>(::getpid()) + k) % count;
      auto claim = MachineClaim::take("account-" + std::to_string(uid));
      if (claim && ::getpwuid(uid) == nullptr && !runs_a_process(uid)) return AccountOfThisRun(uid, std::move(*claim));
    }
    return std::nullopt;
  }

  // Whether any process this one can see runs as `uid`.
  static bool runs_a_process(uid_t uid) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      struct stat st{};
      if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && ::stat(entry.path().c_str(), &st) == 0 &&
          st.st_uid == uid)
        return true;
    }
    return false;
  }

  AccountOfThisRun(AccountOfThisRun&&) noexcept = default;
  AccountOfThisRun& operator=(AccountOfThisRun&&) = delete;

  uid_t uid() const { return uid_; }

 private:
  AccountOfThisRun(uid_t uid, MachineClaim claim) : uid_(uid), claim_(std::move(claim)) {}
  uid_t uid_;
  MachineClaim claim_;
};

}  // namespace quelby::testing
