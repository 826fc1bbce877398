// The processes a test's program started, found by a mark it put in their environment: a program
// that leaves children behind does not say which they are, but each child carries the
// environment it was started with.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "testing/checked_signals.hpp"

namespace quelby::testing {

// Whether the process /proc shows as `shown` holds `entry` (NAME=value) in its environment.
inline bool environment_holds(pid_t shown, std::string_view entry) {
  std::ifstream in("/proc/" + std::to_string(shown) + "/environ", std::ios::binary);
  const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::string_view rest(environment); !rest.empty();) {
    const auto cut = rest.find('\0');
    if (rest.substr(0, cut) == entry) return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return false;
}

// The processes of this account whose environment holds `entry` (NAME=value), as /proc shows them.
inline std::vector<pid_t> processes_carrying(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto shown = static_cast<pid_t>(std::stol(name));
    if (environment_holds(shown, entry)) found.push_back(shown);
  }
  return found;
}

// Kills each process that carries `entry`, each held first and found to carry it still: a number
// read from /proc may be another test's process by the time of the kill. How many were killed.
inline std::size_t kill_processes_carrying(const std::string& entry) {
  std::size_t killed = 0;
  for (const pid_t shown : processes_carrying(entry))
    killed += signal_if_still(
        shown, [&](const platform::HeldProcess& held) { return environment_holds(held.shown(), entry); }, SIGKILL);
  return killed;
}

}  // namespace quelby::testing
