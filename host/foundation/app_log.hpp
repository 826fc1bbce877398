// The desktop application's own log: one plain-text file per user under LocalAppData\<app
// identifier>\logs, private to the user, never written through a link planted in its place, and
// rotated to a single ".1" backup above 5 MiB. It takes timestamped lines about the application's
// life and, when the process was started without a standard error, everything the process and its
// children write to standard output and error. Logging never fails loudly and never stops the
// application.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace quelby::foundation {

inline constexpr std::uint64_t app_log_size_limit = 5'242'880;
inline constexpr std::string_view app_log_file_name = "k2k-host-app.log";

// LocalAppData\<app identifier>\logs\k2k-host-app.log; none when the known folder is unknown.
std::optional<std::filesystem::path> app_log_path();
// The single backup: the log's name followed by ".1".
std::filesystem::path app_log_backup_path(const std::filesystem::path& log_path);

struct AppLog {
  std::filesystem::path path;
  platform::FileHandle file;  // append mode
  std::uint64_t written = 0;  // starts at the file's length
};

// Makes the folder private, refuses a link at the log's place, rotates a full log and opens the
// file for appending. None on any failure; nothing is reported.
std::optional<AppLog> open_app_log(const std::filesystem::path& path);

// Opens the process's log on first use (once until it is closed, successful or not) and tells
// whether it is open.
bool app_log_is_open();
// Closes the log's file; the next use opens it again, at the place the known folders give then.
// Every line was written to the file as it came, so nothing is lost by closing.
void close_app_log();
// Appends a block as it is; rotates past the size limit. Dropped when the log is not open.
void append_to_app_log(std::string_view bytes);
// "2025-01-01T00:00:00Z [pid 4711] message\n"
std::string format_log_line(std::chrono::system_clock::time_point time, pid_t pid, std::string_view message);
// One line whatever the message holds: its control bytes are written as "\xNN".
void log_line(std::string_view message);

// A reader that answers its defaults (nothing recorded, the default preference) in place of a file
// it could not take (another account's, one others may write, a link, too large, a failing disk)
// says so, or the owner sees a setting fall back with no word of which file. The line names the
// file and the cause ("<text> (os error N): <path>") and nothing the file holds. A missing file is
// no refusal, and a file and cause already said in this process are not said again (a poller would
// fill the log with them): none then. Control bytes of the name are written as "\xNN", so the
// line stays one line; past a few hundred files and causes a single line says that more are not
// said, and nothing more is.
std::optional<std::string> refused_read_line(const platform::OsError& error, const std::filesystem::path& path);
// refused_read_line into this process's log.
void log_refused_read(const platform::OsError& error, const std::filesystem::path& path);

// A file of this account's (or root's) that only they may write, read whole up to `max_bytes`; none
// when it is not there. One that is there and was not taken (refused, too large, a failing disk) is
// the failure: a writer of that file that took it for "nothing there" would replace all it holds.
platform::OsResult<std::optional<std::string>> read_own_file_if_there(const std::filesystem::path& path,
                                                                       std::size_t max_bytes, platform::Links links,
                                                                       platform::JudgedFile* judged = nullptr);

// Whether a capped read of a file of this account's own refused it for its size: the reads check
// the owner before the size, so such a file is this account's (or root's) and larger than its
// writer ever makes it. It holds nothing a later read could take, and refused for good it would keep
// every later write of the store from being saved: it is kept aside as a torn one is.
bool over_the_cap(const platform::OsError& refusal);
// The cause said of such a file, for a store that writes at most `cap` bytes.
std::string over_the_cap_cause(std::size_t cap);
// read_own_file_if_there, except that a file over the cap is kept aside (said in the log) and
// answered as not there; one that could not be moved stays and is the failure. `judged`, when given,
// learns which file was read, for the caller's set-aside of one that reads torn.
platform::OsResult<std::optional<std::string>> read_own_file_keeping_oversize_aside(const std::filesystem::path& path,
                                                                                     std::size_t max_bytes,
                                                                                     platform::Links links,
                                                                                     platform::JudgedFile* judged = nullptr);

// A store's file that was read but does not hold what the store writes (cut short by a crash, left
// empty, written by an older or a newer build) is no "nothing recorded": a store that started
// fresh over it and wrote would lose all it held. The very file that was read (`judged`) is moved
// beside itself as "<name>.torn" or its next number (platform::set_torn_file_aside: earlier copies
// stay, up to a bound); the store then starts fresh. Answers the line that says so (naming both files
// and the cause, nothing the file holds), or, when it could not be moved (among the causes: the name
// no longer names the file that was read), a line naming the file and why: the caller then writes
// nothing over it.
std::expected<std::string, std::string> set_torn_file_aside(const std::filesystem::path& path,
                                                            const platform::JudgedFile& judged, std::string_view cause);
// set_torn_file_aside, its line (either) into this process's log; whether the file was moved.
bool set_torn_file_aside_logged(const std::filesystem::path& path, const platform::JudgedFile& judged,
                                std::string_view cause);
// The name a torn file is kept under: "<name>.torn" beside it.
std::filesystem::path torn_file_copy_path(const std::filesystem::path& path);

// The names console events are logged with: 0 "Ctrl+C", 1 "Ctrl+Break", 2 "close", 5 "sign-out",
// 6 "shutdown", everything else "other".
std::string_view console_event_name(std::uint32_t event);
// Logs "stopped by console event <n> (<name>)"; the event stays unhandled.
void log_console_event(std::uint32_t event);
// The console event a termination signal stands for: SIGINT → Ctrl+C, SIGQUIT → Ctrl+Break,
// SIGHUP → close, SIGTERM → shutdown.
std::uint32_t console_event_for_signal(int signal);

// When the process has no standard error: points standard error (and a missing standard output)
// at a pipe that the thread `app-log` copies into the log.
void capture_stdio_to_app_log();
// At the end of a process (a panic, a termination signal), on the ending thread: copies into the
// log what standard error's pipe still holds (the panic's own message among it), which its copy
// thread would otherwise lose with the process. Never waits past `limit` in all, also when the copy
// thread or another writer holds the log (a stuck disk), and not at all when this thread holds the
// log itself; at most captured_output_cap_at_end bytes, as writers may go on writing. True when the
// pipe was found empty (or there is none).
inline constexpr std::size_t captured_output_cap_at_end = 1u << 20;
bool drain_captured_output_within(std::chrono::milliseconds limit);
// Logging start-up of the desktop application: capture, console events, and the start line
// "Quelby Host started (parent pid <n>)".
void start_app_log();

}  // namespace quelby::foundation
