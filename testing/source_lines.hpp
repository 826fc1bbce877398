// What the guards over the tree read of a source line: its code, without a trailing comment (a
// comment may name what the code never does).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quelby::testing {

// The line without a trailing "//" comment; a "//" inside a text is the text's.
inline std::string code_of(const std::string& line) {
  bool in_text = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && in_text) {
      ++i;
      continue;
    }
    if (line[i] == '"') in_text = !in_text;
    if (!in_text && line.compare(i, 2, "//") == 0) return line.substr(0, i);
  }
  return line;
}

// Every file below `root` whose path relative to it `wanted` takes, as its lines; the build tree,
// node_modules and hidden folders are passed over. Returns the number of files read.
inline std::size_t for_each_source(
    const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& wanted,
    const std::function<void(const std::filesystem::path& relative, const std::vector<std::string>& lines)>& visit) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
    const fs::path relative = entry->path().lexically_relative(root);
    const std::string name = entry->path().filename().string();
    if (entry->is_directory() && (name == "node_modules" || name == "build" || name.starts_with("."))) {
      entry.disable_recursion_pending();
      continue;
    }
    if (!entry->is_regular_file() || !wanted(relative)) continue;
    ++files;
    std::ifstream in(entry->path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    visit(relative, lines);
  }
  return files;
}

}  // namespace quelby::testing
