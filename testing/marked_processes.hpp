// The processes a test's program started, found by a mark it put in their environment: a program
// that leaves children behind does not say which they are, but each child carries the
// environment it was started with.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::testing {

// The processes of this account whose environment holds `entry` (NAME=value), as /proc shows them.
inline std::vector<pid_t> processes_carrying(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::string_view rest(environment); !rest.empty();) {
      const auto cut = rest.find('\0');
      if (rest.substr(0, cut) == entry) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return found;
}

}  // namespace quelby::testing
