// Clean-up of temporary entries that crashed or killed downloads, unpackings and installs leave
// beside their final place in the owner's folders. An entry goes only when its name proves which
// process wrote it and that process is gone; nothing is followed through a link, and every problem
// becomes a warning the host status shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace quelby::service {

enum class TempNameKind : std::uint8_t {
  download_archive = 0,
  install_folder = 1,
  template_install_folder = 2,
  runtime_status_file = 3,
  seed = 4,
  stage_folder = 5,
  install_record = 6,
};

// Who wrote a temporary, as its name says: "<pid>+<ticks>" (platform::temporary_writer_tag), or
// the bare "<pid>" earlier versions wrote, which old files on disk still carry.
struct TempNameMatch {
  enum class Kind { not_temporary, writer, no_writer } kind = Kind::not_temporary;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_ticks;
  // The writer's PID namespace, when its tag names one (see platform::temporary_writer_tag).
  std::optional<std::uint64_t> pid_namespace;
  bool operator==(const TempNameMatch&) const = default;
};

struct TempFolder {
  std::filesystem::path folder;
  std::vector<TempNameKind> kinds;
};

// What the process snapshot says about tools and other copies of the Host; whether a temporary's
// own writer runs is judged by the platform from the writer its name gives, never from this list.
struct TempFileOwners {
  std::vector<std::uint32_t> running_pids;  // sorted
  bool archive_tool_running = false;
  bool vm_tool_running = false;
  bool disk_image_tool_running = false;
  bool other_instance_running = false;
};

inline constexpr auto stale_partial_download_age = std::chrono::seconds(604800);
inline constexpr std::string_view default_pack_prefix = ".k2k-host-";

std::optional<std::uint32_t> parse_owner_pid(std::string_view text);
bool is_valid_uuid(std::string_view text);
TempNameMatch temporary_file_owner_pid(std::string_view name, TempNameKind kind);
std::vector<TempFolder> temporary_file_folders(const std::filesystem::path& home);
// Seed names with a writer among the listed entries.
std::vector<std::pair<std::filesystem::path, TempNameMatch>> collect_cleanup_candidates(
    const std::vector<std::filesystem::path>& listing);

// "<pid> <name>" per process with a non-zero id and a non-blank name, ".exe" endings stripped.
std::vector<std::string> process_lines(const std::vector<platform::ProcessEntry>& processes);
// The owners read from process lines; a warning text when they cannot be trusted.
std::expected<TempFileOwners, std::string> temp_file_owners_from_lines(const std::vector<std::string>& lines,
                                                                       std::uint32_t own_pid);
std::expected<TempFileOwners, std::string> find_temp_file_owners();

// Whether `folder` is `root` or lies under it through real folders of the root's owner only.
bool is_safe_folder_under(const std::filesystem::path& root, const std::filesystem::path& folder);
// Removes a file, link or folder tree without following links and records the outcome.
void remove_temporary_path(const std::filesystem::path& path);
// Success (no warning) clears the path's warning; a warning replaces it.
void note_cleanup_result(const std::filesystem::path& path, const std::optional<std::string>& warning);
// The warnings in path order, one per line; none while there are none.
std::optional<std::string> cleanup_warning_text();

// Deletes the regular files of `folder` whose names start with the pack's download prefix, hold
// "-partial-" and end in ".tar.gz", except `keep`, and with `min_age` only older ones. Never fails.
void remove_stale_partial_downloads(const std::filesystem::path& folder, std::optional<std::string_view> pack,
                                    const std::optional<std::filesystem::path>& keep,
                                    std::optional<std::chrono::seconds> min_age);

// A stop asked for (the program's exit) ends the sweep between names: each name went whole or stays
// for the next sweep.
void clean_temporary_files(std::stop_token stop = {});
void clean_temporary_files_under(const std::filesystem::path& home, std::stop_token stop = {});
void clean_lume_linux_staging(const std::filesystem::path& home);

}  // namespace quelby::service
