// Where a benchmark run keeps its files, and how their paths are handed to `sh -c`.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quelby::bench {

// A new folder under the temporary folder that this run alone made. A name of the process id is
// easy to guess: another account could make it first, with links in it that choose where the run
// (as whoever started it) writes.
inline std::filesystem::path scratch_folder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
  return pattern;
}

// One word for `sh -c`, whatever the text holds (the temporary folder comes from TMPDIR).
inline std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace quelby::bench
