// The record of the most recent setup failure, as the setup diagnostics keep it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelby::common {

struct SetupReport {
  std::string detail;
  std::string output;  // captured output bytes
  std::filesystem::path path;
  std::vector<std::string> lines;
  std::string code;
  std::uint64_t time = 0;  // seconds since 1970, 0 until stored
  bool flag = false;
  std::optional<std::uint8_t> background_permission;
  bool operator==(const SetupReport&) const = default;
};

// A report with that code, path and output; everything else empty.
SetupReport new_setup_report(std::string code, std::filesystem::path path, std::string output);

}  // namespace quelby::common
