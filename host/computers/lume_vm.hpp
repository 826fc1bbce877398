// The small operations on the guest VM tool and the disk that the Linux image work shares: reading
// a template VM's state, stopping it reliably, measuring free space and the space check before a
// refresh, with the record of its last shortfall that the sync loop watches.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/computers/linux_image_listing.hpp"
#include "platform/process.hpp"

namespace quelby::computers {

inline constexpr std::uint64_t refresh_space_margin = 10ull << 30;
// A tool's output is small; one that writes more than this is not read at all.
inline constexpr std::size_t tool_output_cap = 4u << 20;
// A tool still running after this is ended with what it started: no question the host asks a tool
// takes longer, but for unpacking an image archive (archive_tool_limit).
inline constexpr std::chrono::milliseconds tool_time_limit = std::chrono::minutes(10);
inline constexpr std::chrono::milliseconds archive_tool_limit = std::chrono::hours(2);

// ---- child processes ------------------------------------------------------------------------

struct ToolRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};
// Runs with "LC_ALL" and "LANG" set to "C", both outputs captured; the error is the system's text
// (also when an output passed the cap, so that nothing is judged on a cut-off listing, or when the
// time limit passed).
std::expected<ToolRun, std::string> run_tool(std::string_view program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds time_limit = tool_time_limit);
// Runs with the output going where this process's goes; only the exit status comes back (an error
// when the time limit passed: the tool is then ended with all it started).
std::expected<platform::ExitStatus, std::string> run_tool_quietly(std::string_view program,
                                                                  const std::vector<std::string>& args, bool c_locale,
                                                                  std::chrono::milliseconds time_limit = tool_time_limit);

// Invalid UTF-8 replaced; surrounding white space removed.
std::string lossy_trimmed(std::string_view bytes);

// ---- the VM ---------------------------------------------------------------------------------

std::string vm_process_pattern(std::string_view vm);
std::expected<nlohmann::json, std::string> inspect_lume_vm(const std::filesystem::path& lume, std::string_view vm);
std::expected<bool, std::string> lume_vm_stopped(const std::filesystem::path& lume, std::string_view vm);
std::expected<void, std::string> stop_lume_vm(const std::filesystem::path& lume, std::string_view vm);
// Finds the approved tool first; "the approved Lume runtime is not installed" without it.
std::expected<void, std::string> stop_template_vm(std::string_view vm);
std::string lume_missing_text();

// ---- disk space -----------------------------------------------------------------------------

// The available kilobytes of `df -Pk` output times 1024 (saturating); 0 when unreadable.
std::uint64_t parse_df_available(std::string_view output);
std::uint64_t free_disk_bytes(const std::filesystem::path& path);
// 2 × archive + what is still to come + 10 GiB, saturating.
std::uint64_t refresh_space_required(std::uint64_t archive_bytes, std::uint64_t downloaded);
std::expected<void, std::string> check_refresh_space(const std::filesystem::path& folder, std::uint64_t archive_bytes,
                                                     std::uint64_t downloaded);
bool disk_space_freed();
void reset_space_check_for_testing();

}  // namespace quelby::computers
