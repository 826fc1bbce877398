// The host service's side of unattended updates: the "host-update" thread that reads the owner's
// request from the request channel, waits for its window and an idle host, and hands it to the
// release job, which fetches and proves both installers, writes the run's plan and starts the
// update runner detached; and the finishing of a run that a restart interrupted.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/records/release_manifest.hpp"
#include "host/records/update_schedule.hpp"
#include "host/service/host_paths.hpp"
#include "host/update/update_files.hpp"

namespace quelby::update {

inline constexpr std::string_view updater_folder_name = "Quelby Host Updater";
inline constexpr std::string_view runner_file_name = "quelby-host-update.exe";
inline constexpr std::string_view release_platform = "windows-x86_64";
inline constexpr std::string_view release_manifest_path = "/app-updates/k2k-host/manifest";
inline constexpr std::size_t request_file_limit = 4096;
inline constexpr std::size_t owner_config_limit = 1 << 20;
inline constexpr std::uint32_t resume_limit = 3;
// The resumes count of a run the host service is giving up, noted before anything else of the
// giving up: past every count a resume writes, so a runner a boot task left refuses the run even
// where the mark in the run's folder could not be written.
inline constexpr std::uint32_t given_up_resumes = resume_limit + 1;

// Where the release job looks and what it trusts. The defaults are the build settings; tests
// put their fakes and short limits in place.
struct ReleaseSource {
  std::string service_url;   // the coordinator's base address
  std::string storage_host;  // the cloud-storage host, reachable only through a redirect
  std::string public_key;    // the 56-character minisign key line
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::milliseconds total_limit{1'800'000};
  std::uint64_t download_limit = 1ull << 30;
  // Larger manifest answers are refused (a manifest is a few hundred bytes).
  std::size_t manifest_limit = 1 << 20;
  std::function<std::optional<std::uint32_t>()> windows_build;
  // The installed program the runner is copied from (the running program, when it is installed).
  std::function<std::expected<std::filesystem::path, std::string>(const service::HostPaths&)> installed_program;
};
ReleaseSource default_release_source();

// <Program Files>\Quelby Host Updater, beside the install folder.
std::filesystem::path updater_folder(const service::HostPaths& paths);
std::filesystem::path run_folder(const service::HostPaths& paths, std::string_view run);
// 16 random bytes as 32 lower-case hex digits.
std::string new_run_id();

// ---- the release job ----------------------------------------------------------------------------

// Whether a redirect to `next` is followed when `requested_so_far` addresses (the first included)
// were asked for in this chain.
bool download_redirect_policy(const ReleaseSource& source, std::string_view next, std::size_t requested_so_far);

std::expected<records::windows_update::Manifest, std::string> query_windows_release(
    const ReleaseSource& source, const std::optional<std::string>& pinned, std::string_view current_version);
// The installer's SHA-256 in lower-case hex, or "download" / "signature".
std::expected<std::string, std::string> download_windows_release(const ReleaseSource& source,
                                                                 const std::filesystem::path& destination,
                                                                 const records::windows_update::Platform& platform);
std::string busy_label(std::string_view reason);
// Starts <run folder>\quelby-host-update.exe --apply-update <run> detached, in its own session,
// with the null device as its standard streams and `installer_env` as its whole environment.
std::expected<void, std::string> start_update_runner(const service::HostPaths& paths, std::string_view run);

// Success when the runner was started, else one outcome label. Makes a run folder, so it runs only
// under the passes' lock (another pass would remove the folder it is filling as a finished one).
std::expected<void, std::string> run_requested_update(const ReleaseSource& source, std::string_view owner_sid,
                                                      std::string_view previous, const service::HostPaths& paths,
                                                      const records::update_schedule::Request& request,
                                                      std::FILE* log, const UpdatePassLock& held);

// ---- the pass -----------------------------------------------------------------------------------

enum class DecisionKind { not_now, current, busy, install };
struct RequestDecision {
  DecisionKind kind = DecisionKind::not_now;
  std::string busy_word;
};

struct DrainWish {
  bool wanted = false;
  std::uint64_t until = 0;
};

std::string requests_folder_sddl(std::string_view owner_sid);
std::string results_folder_sddl(std::string_view owner_sid);
// A real folder of SYSTEM or Administrators with exactly this protected list; anything else at
// the path is moved aside first.
platform::OsStatus ensure_channel_folder(const std::filesystem::path& folder, std::string_view sddl);
DrainWish should_drain(const records::update_schedule::Request& request, bool final_request,
                       std::string_view installed, std::uint64_t now);
nlohmann::json drain_note(std::uint64_t until, std::uint64_t updated_at);
// Removes the drain note; a note that cannot be removed is logged with its cause (the next pass
// tries again).
void clear_drain_note(const std::filesystem::path& state_dir, std::FILE* log);
bool seen_note_matches(std::string_view text, std::uint64_t request);
RequestDecision request_decision(const records::update_schedule::Request& request, bool final_request,
                                 std::string_view installed, const std::optional<std::string>& busy_word,
                                 std::uint64_t now);
// The recorded owner of host_daemon.json; none when it is not a SID read from a sound file.
std::optional<std::string> recorded_owner(const std::filesystem::path& state_dir);

// How one pass ended.
struct PassEnd {
  enum class Kind { quiet, notice, error };
  Kind kind = Kind::quiet;
  std::string text;
};

// Everything one pass needs; the defaults are the service's own.
struct UpdatePassContext {
  service::HostPaths paths;
  std::FILE* log = nullptr;
  ReleaseSource source = default_release_source();
  std::function<std::uint64_t()> now;
  // The notice logged last, so a lasting situation is logged once.
  std::optional<std::string> remembered_notice;
  // How long the pass waits for another one to let go of the updater's folder before it skips.
  std::chrono::milliseconds pass_lock_wait = update_pass_lock_wait;
};

// One pass, holding the passes' lock of the updater's folder from its folders made to its end (a
// pass that cannot have it within the context's wait skips and ends as an error that says so);
// logs as the thread does and returns how it ended.
PassEnd run_update_pass(UpdatePassContext& context);
// Logs the pass's end by the notice rule and updates the remembered notice.
void log_pass_end(UpdatePassContext& context, const PassEnd& end);

// The entries of the requests folder with their write times, sorted (the wait's fingerprint).
std::vector<std::pair<std::string, std::optional<std::int64_t>>> request_folder_listing(
    const std::filesystem::path& state_dir);

// The text of a failure that unwound out of an update step, "(no message)" when it has none.
std::string panic_message(std::exception_ptr error);

// The thread body: never returns.
[[noreturn]] void run_windows_update(service::HostPaths paths);

// ---- an interrupted run -------------------------------------------------------------------------

records::TimerResult interrupted_result(std::string_view phase, std::string installed_version, std::uint64_t request);
// Holds the passes' lock of the updater's folder throughout; one that cannot be had within
// `lock_wait` skips the finishing and says so in the log.
void finish_interrupted_update(const service::HostPaths& paths, std::FILE* log,
                               std::chrono::milliseconds lock_wait = update_pass_lock_wait);
// The same under the lock a caller holds.
void finish_interrupted_update_holding(const service::HostPaths& paths, std::FILE* log, const UpdatePassLock& held);
// With no run in flight by the state: tells the result a run folder kept (an end cut short after
// the state went idle, or a state a power cut brought back), and, when the state is unreadable,
// tells every run folder with a plan that was never told as interrupted, then rewrites the state
// idle. A run whose plan or kept result the disk tore is told as failed (its plan or result
// unreadable) and its folder set aside as "<run>.torn" (or the next such name left free) before
// the state is rewritten. A result that cannot be stored stays in its folder for a later start.
// Holds the passes' lock as finish_interrupted_update does.
void finish_runs_left_open(const service::HostPaths& paths, std::FILE* log,
                           std::chrono::milliseconds lock_wait = update_pass_lock_wait);
void finish_runs_left_open_holding(const service::HostPaths& paths, std::FILE* log, const UpdatePassLock& held);

}  // namespace quelby::update
