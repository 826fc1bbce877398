// The file a preloaded fault writes when it fires in a child, so that the test's side can tell
// afterwards whether it did. The child opens it when it starts, so a child that starts or lives on
// after its test's fault ended (a daemon the child left, a program started later with the same
// environment) would make it again where nothing removes it: the log lives in a folder of its own,
// removed whole when the fault ends, after which no child can make it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "testing/eventually.hpp"
#include "testing/tmp_entries.hpp"

namespace quelby::testing {

class FiredLog {
 public:
  // A fresh folder in the temporary folder named for `kind` ("file-fault-fired", "kill-fault-fired")
  // and this process (its writer tag), never reused within it.
  explicit FiredLog(const std::string& kind) {
    static std::atomic<int> made{0};
    std::string pattern =
        (tmp_folder() / (kind + "-" + tmp_name_tag() + "-" + std::to_string(made.fetch_add(1)) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    folder_ = pattern;
    note_tmp_entry(folder_);
    path_ = (folder_ / "fired").string();
  }
  FiredLog(const FiredLog&) = delete;
  FiredLog& operator=(const FiredLog&) = delete;

  // A child that makes the log while the folder goes keeps the folder from going: removed again
  // until it is gone.
  ~FiredLog() {
    eventually([&] {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
      return !std::filesystem::exists(folder_, ec);
    });
  }

  // The log's path, absent until a child writes it.
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

}  // namespace quelby::testing
