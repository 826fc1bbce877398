// The working folder is process-wide: entered for the body of one test, given back after it, even
// when an assertion ends the test early. The earlier folder is held open, so it is given back even
// if it was renamed meanwhile.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quelby::testing {

class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder)
      : earlier_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (earlier_ < 0) ADD_FAILURE() << "the working folder could not be held: " << std::strerror(errno);
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() {
    if (earlier_ < 0) return;
    if (::fchdir(earlier_) != 0) ADD_FAILURE() << "the working folder was not given back: " << std::strerror(errno);
    ::close(earlier_);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  int earlier_;
};

}  // namespace quelby::testing
