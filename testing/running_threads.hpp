#pragma once

// Whether a process still runs a thread. /proc shows a process whose first thread ended
// (pthread_exit from main) as a zombie while its other threads go on, so its state alone does not
// tell whether it runs.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/kills_at_exit.hpp"

namespace quelby::testing {

// Whether any thread of process `pid` (this namespace's id) is neither a zombie nor dead.
inline bool runs_a_thread(pid_t pid) {
  std::error_code unreadable;
  for (const auto& task : std::filesystem::directory_iterator(proc_folder_of_own(pid) + "/task", unreadable)) {
    std::ifstream stat(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X')
      return true;
  }
  return false;
}

// Whether /proc shows process `pid` (this namespace's id) as a zombie (its first thread ended) while
// a thread of it runs.
inline bool runs_without_its_first_thread(pid_t pid) {
  std::ifstream stat(proc_folder_of_own(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z' && runs_a_thread(pid);
}

}  // namespace quelby::testing
