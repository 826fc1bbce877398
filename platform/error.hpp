// Operating-system failures carried with the Windows system error code the rest of the program
// reasons about (2 file not found, 5 access denied, 231 pipe busy …), mapped from errno.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace quelby::platform {

// Windows system error codes the program's rules refer to.
namespace win_error {
inline constexpr uint32_t success = 0;
inline constexpr uint32_t invalid_function = 1;
inline constexpr uint32_t file_not_found = 2;
inline constexpr uint32_t path_not_found = 3;
inline constexpr uint32_t too_many_open_files = 4;
inline constexpr uint32_t access_denied = 5;
inline constexpr uint32_t invalid_handle = 6;
inline constexpr uint32_t not_enough_memory = 8;
inline constexpr uint32_t invalid_drive = 15;
inline constexpr uint32_t not_ready = 21;
inline constexpr uint32_t sharing_violation = 32;
inline constexpr uint32_t lock_violation = 33;
inline constexpr uint32_t handle_eof = 38;
inline constexpr uint32_t not_supported = 50;
inline constexpr uint32_t bad_netpath = 53;
inline constexpr uint32_t bad_net_name = 67;
inline constexpr uint32_t file_exists = 80;
inline constexpr uint32_t invalid_parameter = 87;
inline constexpr uint32_t broken_pipe = 109;
inline constexpr uint32_t disk_full = 112;
inline constexpr uint32_t invalid_name = 123;
inline constexpr uint32_t dir_not_empty = 145;
inline constexpr uint32_t busy = 170;
inline constexpr uint32_t bad_exe_format = 193;
inline constexpr uint32_t already_exists = 183;
inline constexpr uint32_t filename_exceed_range = 206;
inline constexpr uint32_t file_too_large = 223;
inline constexpr uint32_t bad_pipe = 230;
inline constexpr uint32_t pipe_busy = 231;
inline constexpr uint32_t no_data = 232;
inline constexpr uint32_t pipe_not_connected = 233;
inline constexpr uint32_t directory = 267;
inline constexpr uint32_t operation_aborted = 995;
inline constexpr uint32_t io_pending = 997;
inline constexpr uint32_t not_found = 1168;
inline constexpr uint32_t cancelled = 1223;
inline constexpr uint32_t timeout = 1460;
inline constexpr uint32_t invalid_acl = 1336;
inline constexpr uint32_t invalid_sid = 1337;
inline constexpr uint32_t cant_resolve_filename = 1921;
inline constexpr uint32_t reparse_point_encountered = 4395;
inline constexpr uint32_t wsa_connection_aborted = 10053;
inline constexpr uint32_t wsa_connection_reset = 10054;
inline constexpr uint32_t wsa_shutdown = 10058;
inline constexpr uint32_t wsa_timed_out = 10060;
inline constexpr uint32_t wsa_connection_refused = 10061;
inline constexpr uint32_t wsa_host_unreachable = 10065;
}  // namespace win_error

struct OsError {
  uint32_t code = 0;
  // The system's message for the code, without the "(os error N)" suffix.
  std::string message;

  // "<system message> (os error <code>)", the form every caller shows.
  std::string text() const;
  bool operator==(const OsError&) const = default;
};

// Windows code for an errno value (ENOENT → 2, EACCES → 5, ECONNREFUSED → 10061 …).
uint32_t win_code_from_errno(int err);
// The Windows system message for a code; unknown codes get a generic text.
std::string system_message(uint32_t code);

OsError os_error_from_code(uint32_t code);
OsError os_error_from_errno(int err);
// The current errno as an OsError.
OsError last_os_error();

template <typename T>
using OsResult = std::expected<T, OsError>;
using OsStatus = std::expected<void, OsError>;

}  // namespace quelby::platform
