// The record of the most recent setup failure, as the setup diagnostics keep it, and the
// process-wide slot that holds it.
#pragma once

#include <cstddef>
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
  // Set on a report that is obsolete once the host daemon is found running.
  bool flag = false;
  std::optional<std::uint8_t> background_permission;
  bool operator==(const SetupReport&) const = default;
};

// What a stored report keeps at most of its detail text and of its output.
inline constexpr std::size_t setup_report_detail_bytes = 6144;
inline constexpr std::size_t setup_report_output_bytes = 4096;

// A report with that code, path and output; everything else empty.
SetupReport new_setup_report(std::string code, std::filesystem::path path, std::string output);

// Keeps the report as the process's most recent one, replacing the one before: stamped with the
// current time (seconds since 1970, 0 before it), its detail cut to 6144 bytes (never inside a
// character) and its output to 4096.
void store_setup_report(SetupReport report);
// Empties the slot.
void clear_setup_report();
// Empties the slot only when the report in it is flagged.
void clear_flagged_setup_report();
// A copy of the most recent report; none when the slot is empty.
std::optional<SetupReport> most_recent_setup_report();

}  // namespace quelby::common
