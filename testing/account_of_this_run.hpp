// An account only this run uses, for a test that acts on every process of an account (stops or
// kills them all, or counts them): two copies of the suite at once (two checkouts, or one beside
// its sanitizer tree) would otherwise act on each other's processes. Each account is claimed by a
// lock under /tmp that every copy on the machine sees, held while the object lives, and taken only
// while no process runs as it and no user is named for it.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quelby::testing {

class AccountOfThisRun {
 public:
  // One of the `count` accounts from `first` on, tried from one chosen by this process's pid; none
  // when every one is held by another run or in use.
  static std::optional<AccountOfThisRun> claim(uid_t first, uid_t count) {
    for (uid_t k = 0; k < count; ++k) {
      const uid_t uid = first + (static_cast<uid_t>(::getpid()) + k) % count;
      const std::string lock = "/tmp/quelby-test-account-" + std::to_string(uid) + ".lock";
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::getpwuid(uid) == nullptr && !runs_a_process(uid))
        return AccountOfThisRun(uid, fd);
      ::close(fd);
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

  AccountOfThisRun(AccountOfThisRun&& other) noexcept : uid_(other.uid_), fd_(std::exchange(other.fd_, -1)) {}
  AccountOfThisRun& operator=(AccountOfThisRun&&) = delete;
  ~AccountOfThisRun() {
    if (fd_ >= 0) ::close(fd_);
  }

  uid_t uid() const { return uid_; }

 private:
  AccountOfThisRun(uid_t uid, int fd) : uid_(uid), fd_(fd) {}
  uid_t uid_;
  int fd_;
};

}  // namespace quelby::testing
