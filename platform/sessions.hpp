// Terminal sessions and desktops of the stand-in Windows. Linux has neither, so their state is a
// record under the machine root ("sessions.json" in the stand-in state folder) that tests and
// tools write: which session a process runs in, the console session, each session's connect and
// lock state, the names of the input desktop and of the calling thread's desktop, and token facts
// (integrity levels, UI access). Every query reads the record afresh, so a change shows at once.
// Without a record the machine is one unlocked console session 1 on the desktop "Default".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quelby::platform {

inline constexpr std::uint32_t integrity_low = 0x1000;
inline constexpr std::uint32_t integrity_medium = 0x2000;
inline constexpr std::uint32_t integrity_high = 0x3000;
inline constexpr std::uint32_t integrity_system = 0x4000;
// The answer of the console query when no session is attached to the physical console.
inline constexpr std::uint32_t no_console_session = 0xFFFFFFFF;

enum class ConnectState { active, connected, connect_query, shadow, disconnected, idle, listen, reset, down, init };

struct SessionEntry {
  ConnectState connect_state = ConnectState::active;
  // None: the session's lock state cannot be read.
  std::optional<bool> locked = false;
};

// A process the record names: its id as /proc shows it and the start /proc gives for it, so that
// a number that came round to another process is never taken for the one recorded.
struct RecordedProcess {
  pid_t pid = 0;
  std::uint64_t start = 0;  // 0: no process was there to be named
  // The process /proc shows as `pid` now.
  static RecordedProcess of(pid_t pid);
  auto operator<=>(const RecordedProcess&) const = default;
};

struct SessionsRecord {
  std::uint32_t default_session = 1;                          // session of a process the record does not name
  std::map<RecordedProcess, std::uint32_t> process_sessions;  // per process
  std::uint32_t console_session = 1;
  std::map<std::uint32_t, SessionEntry> sessions = {{1, SessionEntry{}}};
  std::optional<std::string> input_desktop = "Default";   // none: cannot be opened
  std::optional<std::string> thread_desktop = "Default";  // none: cannot be read
  std::map<RecordedProcess, std::uint32_t> integrity;     // per process; others by account
  std::map<RecordedProcess, bool> ui_access;              // per process; others false
};

std::filesystem::path sessions_record_path();
// The record, or the defaults when there is none or it cannot be read.
SessionsRecord read_sessions_record();
// Writes the record whole (atomically); false when it could not be written.
bool write_sessions_record(const SessionsRecord& record);

// ProcessIdToSessionId: none when the process does not exist.
std::optional<std::uint32_t> process_id_to_session_id(pid_t pid);
// WTSGetActiveConsoleSessionId.
std::uint32_t active_console_session_id();
// WTSQuerySessionInformation (connect state): none when the session does not exist.
std::optional<ConnectState> session_connect_state(std::uint32_t session);
// WTSQuerySessionInformation (extended information): locked, unlocked, or none when unknown.
std::optional<bool> session_locked(std::uint32_t session);
// OpenInputDesktop + its name; GetThreadDesktop of the calling thread + its name.
std::optional<std::string> input_desktop_name();
std::optional<std::string> thread_desktop_name();
// Integrity level RID of a process's token: from the record, else system for processes of the
// service account and medium for others; none when the process does not exist.
std::optional<std::uint32_t> process_integrity_level(pid_t pid);
// TokenUIAccess of a process's token.
bool process_ui_access(pid_t pid);

}  // namespace quelby::platform
