// The name of a file a preloaded fault writes when it fires in a child, so that the test's side can
// tell afterwards whether it did: one name a check, never reused within this test process.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace quelby::testing {

// A fresh name in the temporary folder starting with `kind` ("file-fault-fired", "kill-fault-fired").
inline std::string new_fired_log(const std::string& kind) {
  static std::atomic<int> made{0};
  return (std::filesystem::temp_directory_path() /
          (kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1))))
      .string();
}

}  // namespace quelby::testing
