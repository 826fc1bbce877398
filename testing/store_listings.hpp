// What a store's folder holds, name by name, for the tests that attack a store's changes to check
// and to say what a change left behind.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "testing/torn_files.hpp"

namespace quelby::testing {

// Every name in `folder` with what it holds: a file's bytes, or what else stands there (a link, a
// folder, anything other), never followed.
inline std::map<std::string, std::string> held_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code ec;
    held[entry.path().filename().string()] = entry.is_symlink(ec)        ? "<link>"
                                             : entry.is_directory(ec)    ? "<folder>"
                                             : entry.is_regular_file(ec) ? bytes_of(entry.path())
                                                                         : "<other>";
  }
  return held;
}

// The names and contents `held_in` found, one per line, for a failure's message.
inline std::string listing(const std::map<std::string, std::string>& held) {
  std::string said;
  for (const auto& [name, content] : held) said += "\n  " + name + ": " + content;
  return said;
}

}  // namespace quelby::testing
