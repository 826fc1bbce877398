// Small operations the diagnostics report and its delivery share: framing a section, the bounded
// and redacted end of a log file, and the computer's names for the final redaction.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quelby::diagnostics {

// Bytes kept before a cut file tail only as context, so a secret that starts before the cut is
// still recognised.
inline constexpr std::size_t file_tail_context_bytes = 8192;
// A tail reads at most this much beyond its limit.
inline constexpr std::size_t file_tail_extra_bytes = 16384;

// Appends "\n===== <title> =====\n<content>\n"; the content is read as UTF-8 with replacement.
void push_report_section(std::string& report, std::string_view title, std::string_view content);

// Who writes a log the report reads. The host's own writers never turn a log over inside a line
// (the bounded log turns over at a line's end, the app log only when it opens), so such a log
// starts at a line even with no copy before it; another program's writer may turn over anywhere.
enum class LogWriter { host, other_program };

// The end of a log file as section content: "(not present)" for a missing file, "(unreadable: <kind>)"
// for another failure (a link at the path, a file not owned by `owner`, not a plain file), else at
// most `limit` bytes (plus a leading "…" when cut). Where it cuts, the held secrets' texts (see
// held_secrets.hpp) go whole before the cut, as the token forms do. A file read from its first
// byte is searched with its first line joined to the last line of the copy its writer turned it
// over to ("name.1", "name_001", "name.old", "name~", a dated copy, any of them gzip-compressed), so
// a value the turnover split is found whole; with no copy to read, a first line of another
// program's log that does not begin as a log's line does (a time, "[step] ", a level, a failure's
// banner such as "panic: ") goes.
std::string report_file_tail(const std::filesystem::path& path, std::size_t limit, uid_t owner,
                             const std::vector<std::string>& held_texts = {},
                             LogWriter writer = LogWriter::other_program);

// Lower-case words for a failed read ("permission denied" …).
std::string read_failure_kind(const platform::OsError& error);

// HOSTNAME, then COMPUTERNAME, each trimmed, when set and valid Unicode; then the machine's own
// name as the system gives it (and its first label when it is dotted).
std::vector<std::string> report_host_names();
// The same with the system's answer for the machine's name given.
std::vector<std::string> report_host_names(const platform::OsResult<std::string>& system_name);

}  // namespace quelby::diagnostics
