// Forms of a text written by the real tools, for the redaction's attack tests: whether a tool is
// on the machine's PATH, and what a command printed for an input.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/sample_run.hpp"

namespace quelby::diagnostics::test_support {

inline bool tool_present(const std::string& name) {
  return quelby::testing::run_captured("command -v " + name + " >/dev/null").status == 0;
}

// What the command printed for `input` (written to a file in `folder`), or none where it could not run.
inline std::optional<std::string> tool_output(const std::filesystem::path& folder, const std::string& command,
                                              const std::string& input) {
  const std::filesystem::path file = folder / "input";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << input;
    if (!out) return std::nullopt;
  }
  const quelby::testing::SampleRun run = quelby::testing::run_captured("(" + command + ") < '" + file.string() + "' 2>/dev/null");
  if (!run.started || run.status != 0 || run.output.empty()) return std::nullopt;
  return run.output;
}

inline std::string without_line_ends(std::string text) {
  std::erase(text, '\n');
  return text;
}

}  // namespace quelby::diagnostics::test_support
