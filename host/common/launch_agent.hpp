// The launch-agent branch: where the per-user daemon's property lists, log folders and tools lie,
// which log folder is usable, how the daemon's property list is rendered from its template, how a
// job's state is read with "launchctl print", and how error lines are picked out of a log. This
// system never reaches these from the running program (its daemon is a service); they are kept as
// plain functions beside the other shared helpers. `release_folder_name` also names the service's
// release folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/service_state.hpp"
#include "host/common/setup_report.hpp"
#include "platform/hex.hpp"

namespace quelby::common {

inline constexpr std::string_view daemon_launchd_log = "k2k-host-daemon.launchd.log";
inline constexpr std::string_view daemon_launchd_error_log = "k2k-host-daemon.launchd.error.log";
inline constexpr std::string_view daemon_log = "k2k-host-daemon.log";
inline constexpr std::string_view host_daemon_launchd_label = "com.tarnholt.k2k.host-daemon";
inline constexpr std::string_view lume_launchd_label = "dev.lume.daemon";
inline constexpr std::string_view write_probe_name = ".quelby-write-check";
// The agent repository folder that development builds find above the executable, and the
// daemon's Python package inside a daemon source.
inline constexpr std::string_view agent_repository_folder = "k2k-agent";
inline constexpr std::string_view agent_package_folder = "k2k_host";

// True in a developer's build (QUELBY_DEVELOPMENT_BUILD), the only kind that looks for the agent
// sources above the executable.
bool is_development_build();

// The three daemon log names in their fixed order.
std::vector<std::string> daemon_log_names();

// The home folder when it is known and valid Unicode text.
std::optional<std::filesystem::path> unicode_home_dir();
// ".k2k" in that home folder.
std::optional<std::filesystem::path> user_data_dir();

std::filesystem::path user_logs_dir(const std::filesystem::path& home);
std::filesystem::path daemon_plist_path_in(const std::filesystem::path& home);
// The failure text "no $HOME" without a usable home folder.
std::expected<std::filesystem::path, std::string> daemon_launchd_plist_path();
std::optional<std::filesystem::path> lume_daemon_plist_path();
// Whether the data home is there; true also when it could not be looked at (it may hold data).
bool data_home_exists();
std::optional<std::filesystem::path> find_lume_binary();
std::optional<std::filesystem::path> find_uv_binary();

// The packaged daemon sources in the resource folder; with `search_parents` (development builds
// only) the folders above the executable are searched for the agent repository as well.
std::optional<std::filesystem::path> find_agent_source_root(const std::optional<std::filesystem::path>& resource_dir,
                                                            const std::optional<std::filesystem::path>& executable,
                                                            bool search_parents);

// "<revision's safe characters, at most 48, or unknown>-<milliseconds>".
std::string release_folder_name(std::string_view revision, std::uint64_t unix_millis);

// ---- log folders ----------------------------------------------------------------------------

std::expected<void, std::string> check_dir_writable(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& names);
std::expected<void, std::string> remove_file_if_present(const std::filesystem::path& path);
bool daemon_source_logs_to_host(const std::filesystem::path& daemon_source);

struct LogFolderFailure {
  SetupReport report;
  std::string message;
};

std::expected<std::filesystem::path, LogFolderFailure> prepare_daemon_log_dir(const std::filesystem::path& home,
                                                                              const std::filesystem::path& daemon_source);
std::filesystem::path daemon_log_paths(const std::filesystem::path& home);

// ---- rendering and checks ---------------------------------------------------------------------

// Inserted values are escaped for XML, so a path with "&" or "<" cannot break the property list.
std::string render_daemon_launchd_plist(std::string_view template_text, const std::filesystem::path& python,
                                        const std::filesystem::path& repository_root,
                                        const std::filesystem::path& home, const std::filesystem::path& log_dir,
                                        const std::optional<std::filesystem::path>& launcher);
using platform::xml_escape;

// True when something is missing: the first path (when given) or the second is not a regular
// file, or the third is not a folder.
bool check_install_dirs(const std::optional<std::filesystem::path>& first, const std::filesystem::path& second,
                        const std::filesystem::path& third);

// ---- logs and launchd -----------------------------------------------------------------------

// The same with the system's error code kept, for callers that tell a missing file apart. With an
// owner given, a link at the path is refused (the reparse-point code) and so is a file owned by
// anyone else, known by a second name or one a group or another account may write (access denied,
// Owners::account_or_root), judged on the open descriptor that is then read.
std::expected<std::string, platform::OsError> read_file_tail_os(const std::filesystem::path& path,
                                                                std::uint64_t floor, std::uint64_t limit,
                                                                std::optional<uid_t> owner = std::nullopt);
std::expected<std::string, std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t floor,
                                                       std::uint64_t limit);
std::string read_file_tail_text(const std::filesystem::path& path, std::uint64_t floor, std::uint64_t limit);

std::vector<std::string_view> matching_error_lines(std::string_view text, std::string_view label);
std::vector<std::string> launchd_error_lines(std::string_view text, std::string_view label, std::size_t count);

inline constexpr std::string_view launchctl_no_answer = "(launchctl print did not answer)";

// launchctl prints a job at once; a print still running after this gives no answer.
inline constexpr std::chrono::milliseconds launchctl_print_limit = std::chrono::seconds(10);

struct LaunchctlPrint {
  // What the print said of the job: it printed it, it said the job is not there (it ended with a
  // failure code of its own), or it gave no answer (it could not be started, did not end in time,
  // or was ended by a signal). No answer is never taken for the job being gone.
  enum class Answer { printed, not_there, no_answer };

  Answer answer = Answer::no_answer;
  std::optional<LaunchdJobState> state;
  std::string text;
};

// Runs "launchctl print <target>" for at most `launchctl_print_limit` (or the shorter outer limit).
LaunchctlPrint launchctl_print(std::string_view target, std::chrono::milliseconds limit = launchctl_print_limit,
                               std::string_view launchctl = "launchctl");
// The system's background-run permission of the launch agent; this system has no such query.
std::optional<std::uint8_t> background_item_status(const std::filesystem::path& plist);

struct LaunchdProbe {
  LaunchctlPrint print;
  std::optional<std::uint8_t> background_permission;
};

LaunchdProbe probe_launchd_job(std::string_view target, const std::filesystem::path& plist,
                               std::chrono::milliseconds outer_limit);

}  // namespace quelby::common
