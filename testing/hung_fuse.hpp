// A file system whose lookups never come back: a FUSE server that takes each lookup of a name
// beginning "held" and answers nothing. A process that looks such a name up waits in the kernel
// for the answer, and once the server has taken the request not even SIGKILL ends that wait: the
// process outlives every kill until the server lets go. That is the member a job cannot end in
// its time, which no signal a test sends can make otherwise.
//
// Letting go (release(), or the end of the object) closes the server's connection: every held
// lookup fails at once, and its process goes with the kill it was sent. A test process killed
// outright closes the connection as it ends, so nothing it held outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quelby::testing {

class HungFuseMount {
 public:
  // Mounts the file system at `folder` (made where missing). unavailable() says why not, where
  // this machine gives no FUSE device or mount.
  explicit HungFuseMount(std::filesystem::path folder);
  ~HungFuseMount();
  HungFuseMount(const HungFuseMount&) = delete;
  HungFuseMount& operator=(const HungFuseMount&) = delete;

  const std::optional<std::string>& unavailable() const { return unavailable_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Whether `count` lookups are held (taken by the server, answered never) by `deadline`.
  bool holds(std::size_t count, std::chrono::steady_clock::time_point deadline);
  // Ends the connection (every held lookup fails) and takes the mount away.
  void release();

 private:
  void serve();

  std::filesystem::path folder_;
  std::optional<std::string> unavailable_;
  int device_ = -1;
  int wake_[2] = {-1, -1};
  bool mounted_ = false;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
};

}  // namespace quelby::testing
