// The machine-wide update files the host service, the update runner and the host daemon share:
// every one written whole by one atomic replace in two-space pretty JSON and read back only as a
// small plain file with one name, never through a link; the update phase, the run lock, the busy
// check's note and the result with the status document for the host daemon.
//
// The functions take the host's machine-wide state folder (<ProgramData>\Quelby\Host) as a plain
// path.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/records/update_runner.hpp"
#include "host/records/update_schedule.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace quelby::update {

// Read limits of the update files, in bytes.
inline constexpr std::size_t plan_file_limit = 16384;
inline constexpr std::size_t state_file_limit = 4096;
inline constexpr std::size_t inhibit_file_limit = 4096;
inline constexpr std::size_t status_file_limit = 16384;

// ---- reading ------------------------------------------------------------------------------------

struct SmallFile {
  std::string bytes;
  // Still open, so the caller can ask who made the file.
  platform::FileHandle handle;
};

// The whole file, when it is a plain file with exactly one name, reached without a link, of at
// most `limit` bytes; none otherwise.
std::optional<SmallFile> read_small_file(const std::filesystem::path& path, std::size_t limit);

// ---- the atomic replace -------------------------------------------------------------------------

// Writes all bytes, flushes them to disk and closes the file.
platform::OsStatus write_flush_close(platform::FileHandle& file, std::string_view bytes);

// The temporary sibling of one write: the extension replaced by "tmp-<process id>"
// ("plan.json" → "plan.tmp-812"; a name without extension gains one).
std::filesystem::path update_temp_path(const std::filesystem::path& path);

// Removes a stale temporary sibling of this process, creates it anew (nothing that exists at that
// name is ever written through), writes, flushes to disk, renames it over `path` and flushes the
// folder. A failure
// leaves `path` as it was and removes the temporary; only a process killed midway leaves one, for
// its next write to remove.
platform::OsStatus replace_update_file(const std::filesystem::path& path, std::string_view bytes);
// The same in place of the file `judged` that was read at `path` (a good one, or a torn one kept by a
// second name; platform::replace_judged_file): a file saved there since stays and the answer is
// sharing_violation.
platform::OsStatus replace_judged_update_file(const std::filesystem::path& path, const platform::JudgedFile& judged,
                                              std::string_view bytes);
// The same where a read found nothing at `path`: moved in only where there still is nothing, so a
// file saved there since stays and the answer is already_exists (183).
platform::OsStatus create_update_file_where_none(const std::filesystem::path& path, std::string_view bytes);

// Two-space pretty JSON, fixed member order, no line feed at the end.
std::string serialize_update_plan(const records::Plan& plan);
std::string serialize_runner_state(const records::State& state);
std::string serialize_update_result(const records::TimerResult& result);
// Two-space pretty JSON with object members in byte order of their keys.
std::string serialize_json_value(const nlohmann::json& value);

platform::OsStatus write_update_plan(const std::filesystem::path& path, const records::Plan& plan);
platform::OsStatus write_json_value_atomic(const std::filesystem::path& path, const nlohmann::json& value);

// ---- folders and names --------------------------------------------------------------------------

std::filesystem::path update_folder(const std::filesystem::path& state_dir);
std::filesystem::path update_state_path(const std::filesystem::path& state_dir);
std::filesystem::path update_status_path(const std::filesystem::path& state_dir);
std::filesystem::path update_results_folder(const std::filesystem::path& state_dir);
std::filesystem::path update_requests_folder(const std::filesystem::path& state_dir);
std::filesystem::path update_inhibit_path(const std::filesystem::path& state_dir);
std::filesystem::path update_drain_path(const std::filesystem::path& state_dir);
std::filesystem::path update_log_path(const std::filesystem::path& state_dir);

// ---- the update log -----------------------------------------------------------------------------

// Closes the log on destruction.
struct LogFileCloser {
  void operator()(std::FILE* file) const;
};
using UpdateLog = std::unique_ptr<std::FILE, LogFileCloser>;

// The update log, open for appending and held within 10 MiB while it is written (turned over to
// "host-update.log.1"); none when it cannot be opened (the lines then go to standard error only).
UpdateLog open_update_log(const std::filesystem::path& state_dir);

// ---- state, plan, lock --------------------------------------------------------------------------

// The stored state; the empty state when it is missing or does not read.
records::State read_update_state(const std::filesystem::path& state_dir);
// The stored state, the empty one when nothing stands at its name; none when something does but
// cannot be read whole as a state (a read the disk failed, torn, empty, zero filled, not a plain
// file), which may have named a run in flight: what acts on "no run" asks this one.
std::optional<records::State> read_update_state_if_readable(const std::filesystem::path& state_dir);
// Whether something stands at the state's name that does not read as a state (torn, empty, zero
// filled, not a plain file): not "no update", but a state that may have named a run in flight.
bool update_state_unreadable(const std::filesystem::path& state_dir);
// The plan of a run folder; none when it is missing, not a small plain file or does not read.
std::optional<records::Plan> read_update_plan(const std::filesystem::path& run_folder);
// What can still be read of a plan the disk tore (cut short, zero filled, garbled): its request,
// owner and target where their members stand whole before the tear. A number counts only once the
// next member's name shows it was not cut; a member named twice counts as not read.
struct PlanLeft {
  std::optional<std::uint64_t> request;
  std::optional<std::string> owner_sid;
  std::optional<std::string> target;
};
PlanLeft plan_left_of_torn(std::string_view bytes);
// The run of a state whose phase is one of a running update and whose run is a run id.
std::optional<std::string> active_run(const records::State& state);
platform::OsStatus write_update_state(const std::filesystem::path& state_dir, std::string phase, std::string run,
                                      std::uint32_t resumes);
// Keeps the stored resume count only for the same non-empty run.
platform::OsStatus set_update_phase(const std::filesystem::path& state_dir, std::string phase, std::string run);

// The run lock: an exclusive lock on "<run folder>/lock" (created when missing, never truncated,
// never through a link, not inherited by children). Held as long as the value lives.
platform::OsResult<platform::FileLock> take_run_lock(const std::filesystem::path& run_folder);
// Whether a runner holds the run folder's lock. A missing lock is not created: nobody holds it.
bool run_folder_in_use(const std::filesystem::path& run_folder);

// ---- the passes' lock ---------------------------------------------------------------------------

// Every pass over the updater's folder (finishing runs left open, setting torn runs aside, removing
// finished run folders, recording results) holds this, whichever thread or process runs it: two
// passes that each read a run as untold would both tell it, and one could remove a run folder the
// other is still building. An advisory lock on "<updater folder>/passes.lock"; a run's own
// installation is guarded by its run lock instead and holds this only while it judges and records.
inline constexpr std::string_view update_pass_lock_name = "passes.lock";
// A pass waits this long for another one before it skips, and says so: passes are short, but the
// service's pass holds the lock while it fetches a release, so a second host's skips rather than
// waits for it.
inline constexpr std::chrono::milliseconds update_pass_lock_wait{10'000};

class UpdatePassLock {
 public:
  UpdatePassLock(UpdatePassLock&&) noexcept = default;
  UpdatePassLock& operator=(UpdatePassLock&&) noexcept = default;

 private:
  explicit UpdatePassLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  friend platform::OsResult<UpdatePassLock> take_update_pass_lock(const std::filesystem::path&,
                                                                   std::chrono::milliseconds);
  platform::FileLock lock_;
};

// Waits at most `wait` for the passes' lock of `updater_folder` (which must exist): the time-out
// code when another pass holds it throughout, the system's cause when the lock cannot be had.
platform::OsResult<UpdatePassLock> take_update_pass_lock(const std::filesystem::path& updater_folder,
                                                         std::chrono::milliseconds wait = update_pass_lock_wait);

// ---- busy check and results ---------------------------------------------------------------------

// The busy word of the host daemon's note; none when the note cannot be read. The horizon is the
// window end, or now when the update drains.
std::optional<std::string> update_busy_reason(const std::filesystem::path& state_dir, std::uint64_t window_end,
                                              bool drain);

// Writes the owner's result and the status document, and logs the result; true when both are
// stored. A failed write is logged with its cause, and the caller keeps what it would tell again. A
// result the owner's file already holds, with no status due, was told whole and is not told again.
bool record_update_result(const std::filesystem::path& state_dir, std::string_view owner_sid,
                          const records::TimerResult& result, std::string_view target_version, std::FILE* log);

// The event number the next status document takes: the one after the stored status's last event.
std::uint64_t next_update_status_event(const std::filesystem::path& state_dir);
// Where a telling notes the status it owes the host daemon until it is written: a telling killed
// between the owner's result and the status leaves it for finish_due_update_status.
std::filesystem::path update_status_due_path(const std::filesystem::path& state_dir);
// Writes the status a telling cut short owed, where the owner's file tells its result and no status
// was written since; drops the note. False only when a status is owed and could not be written (said
// in the log). The recordings below call it first; the host service's start calls it too.
bool finish_due_update_status(const std::filesystem::path& state_dir, std::FILE* log);

// The status document and the log line of a result alone, for one no owner's file can take (its
// owner or request could not be read); true when the status is stored.
bool record_update_status(const std::filesystem::path& state_dir, const records::TimerResult& result,
                          std::string_view target_version, std::FILE* log);

// The owner's note of a run that is held up before it could end (a runner that refused to go on with
// it), beside the owner's result as "<SID>.note.json": the request and the word that says why. The
// run stays in flight, to be carried on or given up by the host service, so the note is no result:
// it ends no booking. Logged with its cause when it cannot be written.
void note_update_held_up(const std::filesystem::path& state_dir, std::string_view owner_sid, std::uint64_t request,
                         std::string_view reason, std::FILE* log);

}  // namespace quelby::update
